// Compact JSON text of a JSON object (internal), written straight into one buffer: the same bytes
// as QJsonDocument::toJson(QJsonDocument::Compact) gives, members in the object's order, strings
// in UTF-8 with the same escapes, numbers in the same forms. Qt's writer makes a byte array for
// every string it escapes and grows its output a piece at a time, which costs as much as the rest
// of a small reply's way out; this one escapes in place.
#pragma once

#include <QByteArray>

class QJsonObject;

namespace KemWebSocket {

/// \a object as compact JSON, byte for byte what QJsonDocument::toJson(QJsonDocument::Compact)
/// writes for it.
QByteArray compactJson(const QJsonObject& object);

} // namespace KemWebSocket

/*
 * Sorts a server text by its envelope: the type is checked first, and its value then decides where
 * the uuid is read from. Each early return before that hands back the default Invalid.
 */
#include "incoming_p.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace KemWebSocket::ClientDetail {

Incoming parseIncoming(const QByteArray& text)
{
    Incoming in;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return in;
    }
    const QJsonObject message = document.object();
    const QJsonValue type = message.value(QLatin1String("type"));
    if (!type.isString() || type.toString().isEmpty()) {
        return in;
    }
    in.type = type.toString();
    in.data = message.value(QLatin1String("data"));
    if (in.type == QLatin1String("error")) {
        // Data that is not an object reads as an empty one, so the message stays an Error, with an
        // empty uuid and class 0.
        const QJsonObject data = in.data.toObject();
        in.kind = Incoming::Kind::Error;
        in.uuid = data.value(QLatin1String("uuid")).toString();
        in.errorClass = data.value(QLatin1String("errorClass")).toInt();
        in.errorMessage = data.value(QLatin1String("errorMessage")).toString();
        return in;
    }
    in.uuid = message.value(QLatin1String("uuid")).toString();
    // A uuid of 7, a number, reads as an empty string and makes a Push.
    in.kind = in.uuid.isEmpty() ? Incoming::Kind::Push : Incoming::Kind::Reply;
    return in;
}

} // namespace KemWebSocket::ClientDetail

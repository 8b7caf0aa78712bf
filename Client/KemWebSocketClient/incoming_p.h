// What a text from the server is: a reply to a request, an error reply, a push, or none of
// these. A pure function, used on the client's thread and by its tests.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace KemWebSocket::ClientDetail {

struct Incoming
{
    enum class Kind
    {
        Reply,
        Error,
        Push,
        Invalid
    };
    Kind kind = Kind::Invalid;
    QString type;
    // A reply's uuid, or the uuid of the request an error answers (its data.uuid: the error's
    // own top-level uuid is the server's); empty for a push.
    QString uuid;
    QJsonValue data;
    int errorClass = 0;   // an error's
    QString errorMessage; // an error's
};

// {"type":"error","data":{"errorClass","errorMessage","uuid"}} is an error; any other message
// with a non-empty string type is a reply when its uuid is a non-empty string, a push when it has
// none or an empty one. Anything else (not a JSON object, no type) is invalid.
Incoming parseIncoming(const QByteArray& text);

} // namespace KemWebSocket::ClientDetail

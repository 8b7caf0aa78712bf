// A reply's JSON text as the UTF-8 that goes on the wire (internal).
#pragma once

#include "compact_json_p.h"

#include <KemWebSocketServer/message_registry.h>

#include <KemWebSocket/reply_message.h>

#include <QByteArray>

#include <typeinfo>

namespace KemWebSocket {

/// The text of \a reply in UTF-8. The reply classes of the library and the host write their
/// JSON object compactly, which compactJson() gives as UTF-8 straight away; any other class may
/// have its own toJsonString(), which is asked.
inline QByteArray replyText(const ReplyMessage& reply)
{
    const std::type_info& type = typeid(reply);
    if (type == typeid(DataReply) || type == typeid(ErrorMessage) || type == typeid(ReplyMessage)) {
        return compactJson(reply.json());
    }
    return reply.toJsonString().toUtf8();
}

} // namespace KemWebSocket

/*
 * Turns a message that cannot be served into an error reply.
 */
#include <KemWebSocket/client_message.h>

namespace KemWebSocket {

InvalidMessage::InvalidMessage(ReplyHandler* client, const QString& uuid, const QString& errorText)
    : AbstractClientMessage(client, QString(), 1, uuid, QJsonValue(QJsonValue::Null))
    , m_errorText(errorText)
{}

void InvalidMessage::process()
{
    ErrorMessage::ErrorData errorData{};
    errorData.errorClass = 1;
    errorData.errorMessage = m_errorText;
    // Goes into the reply's data, where parseIncoming() looks for it; the top-level uuid is the
    // reply's own.
    errorData.uuid = m_uuid;
    m_client->handleReply(new ErrorMessage(errorData));
}

bool InvalidMessage::hasValidData() const
{
    return true;
}

} // namespace KemWebSocket

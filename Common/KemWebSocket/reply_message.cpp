/*
 * Builds replies as a JSON object in two steps: the base constructor writes the envelope, then a
 * subclass adds its members, and the text is made from the object on demand.
 */
#include <KemWebSocket/reply_message.h>

#include <KemWebSocket/json_keys.h>

#include <QJsonDocument>
#include <QJsonValue>
#include <QUuid>

namespace KemWebSocket {

ReplyMessage::ReplyMessage(const QString& type, int typeId, const QString& uuid)
{
    m_jsonRepresentation.insert(JsonKeys::TYPE(), type);
    m_jsonRepresentation.insert(JsonKeys::TYPEID(), typeId);
    // Without a uuid the member is absent rather than empty.
    if (!uuid.isEmpty()) {
        m_jsonRepresentation.insert(JsonKeys::UUID_(), uuid);
    }
}

QString ReplyMessage::toJsonString() const
{
    return QString::fromUtf8(QJsonDocument(m_jsonRepresentation).toJson(QJsonDocument::Compact));
}

ErrorMessage::ErrorMessage(const ErrorMessage::ErrorData& data)
    : ReplyMessage(JsonKeys::ERROR_(), -1, QUuid::createUuid().toString(QUuid::WithBraces))
{
    // Unlike the envelope's, this uuid is written even when empty. Class 1 for request "a" gives
    // errorClass 1 and uuid "a" here.
    m_jsonRepresentation.insert(JsonKeys::DATA(),
                                QJsonObject{{JsonKeys::UUID_(), data.uuid},
                                            {JsonKeys::ERROR_CLASS(), data.errorClass},
                                            {JsonKeys::ERROR_MESSAGE(), data.errorMessage}});
}

} // namespace KemWebSocket

#include <KemWebSocket/client_message_factory.h>

#include <KemWebSocket/json_keys.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace KemWebSocket {

QJsonParseError AbstractClientMessageFactory::parseMessage(const QString& message)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        return error;
    }
    const QJsonObject object = document.object();
    m_data = object.value(JsonKeys::DATA());
    m_type = object.value(JsonKeys::TYPE()).toString();
    m_typeId = object.value(JsonKeys::TYPEID()).toInt(0);
    m_uuid = object.value(JsonKeys::UUID_()).toString();
    return error;
}

AbstractClientMessage* AbstractClientMessageFactory::checkAttributes(ReplyHandler* client,
                                                                     const QString& message) const
{
    if (!m_uuid.isEmpty() && !m_type.isEmpty()) {
        return nullptr;
    }
    if (m_uuid.isEmpty()) {
        KEMWEBSOCKET_LOG_WARNING(m_logger, "Got message without uuid: ", message, "'");
        return new InvalidMessage(client, QString(), QStringLiteral("Got message without uuid"));
    }
    KEMWEBSOCKET_LOG_WARNING(m_logger, "Got message no type: ", message, "'");
    return new InvalidMessage(client, m_uuid, QStringLiteral("Message has no type"));
}

AbstractClientMessage*
AbstractClientMessageFactory::checkResult(ReplyHandler* client, const QString& message,
                                          AbstractClientMessage* result) const
{
    // Owned from here on, so that an exception on the way cannot leak it.
    std::unique_ptr<AbstractClientMessage> owned(result);
    if (!owned) {
        KEMWEBSOCKET_LOG_WARNING(m_logger, "Could not parse message: ", message);
        owned = std::make_unique<InvalidMessage>(client, m_uuid, QStringLiteral("Invalid type"));
    }
    if (!owned->hasValidData()) {
        KEMWEBSOCKET_LOG_WARNING(m_logger, "Resulting JSon message has invalid data... ", message);
        owned.reset();
        owned = std::make_unique<InvalidMessage>(client, m_uuid,
                                                 QStringLiteral("Has invalid data part"));
    }
    return owned.release();
}

} // namespace KemWebSocket

#include "message_kinds.h"

#include <KemWebSocket/json_keys.h>

#include <QJsonObject>

#include <cmath>

namespace ExampleServer {

using namespace KemWebSocket;

DataReply::DataReply(const QString& type, int typeId, const QString& uuid, const QJsonValue& data)
    : ReplyMessage(type, typeId, uuid)
{
    m_jsonRepresentation.insert(JsonKeys::DATA(), data);
}

EchoMessage::EchoMessage(ReplyHandler* client, const QString& uuid, const QJsonValue& data)
    : AbstractClientMessage(client, QStringLiteral("echo"), TypeId, uuid, data)
{}

void EchoMessage::process()
{
    reply(new DataReply(m_type, m_typeId, m_uuid, m_data));
}

bool EchoMessage::hasValidData() const
{
    return !m_data.isUndefined();
}

AddMessage::AddMessage(ReplyHandler* client, const QString& uuid, const QJsonValue& data)
    : AbstractClientMessage(client, QStringLiteral("add"), TypeId, uuid, data)
{}

bool AddMessage::readOperand(const QJsonValue& value, qint64* out)
{
    if (!value.isDouble()) {
        return false;
    }
    // Whole numbers only (7.0 counts, 2.5 does not), within the range where every integer is
    // exact. Integers are compared as read, so 2^53 + 1 is refused rather than rounded.
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number ||
        std::fabs(number) > static_cast<double>(Limit)) {
        return false;
    }
    const qint64 integer = value.toInteger();
    if (integer > Limit || integer < -Limit) {
        return false;
    }
    *out = integer;
    return true;
}

bool AddMessage::hasValidData() const
{
    qint64 a = 0;
    qint64 b = 0;
    const QJsonObject object = m_data.toObject();
    return m_data.isObject() && readOperand(object.value(QStringLiteral("a")), &a) &&
           readOperand(object.value(QStringLiteral("b")), &b);
}

void AddMessage::process()
{
    qint64 a = 0;
    qint64 b = 0;
    const QJsonObject object = m_data.toObject();
    readOperand(object.value(QStringLiteral("a")), &a);
    readOperand(object.value(QStringLiteral("b")), &b);
    reply(new DataReply(m_type, m_typeId, m_uuid, QJsonObject{{QStringLiteral("sum"), a + b}}));
}

InvalidJsonMessage::InvalidJsonMessage(ReplyHandler* client, const QString& reason)
    : AbstractClientMessage(client, QString(), 0, QString(), QJsonValue(QJsonValue::Null))
    , m_reason(reason)
{}

void InvalidJsonMessage::process()
{
    reply(new ErrorMessage(ErrorMessage::ErrorData{InvalidJson, QString(), m_reason}));
}

ServerMessageFactory::ServerMessageFactory(HBX::IHBXLogger& logger)
    : AbstractClientMessageFactory(logger)
{}

AbstractClientMessage* ServerMessageFactory::createMessage(ReplyHandler* client,
                                                           const QString& message)
{
    m_currentUuid.clear();
    const QJsonParseError error = parseMessage(message);
    if (error.error != QJsonParseError::NoError) {
        return new InvalidJsonMessage(
            client, QStringLiteral("Invalid JSON: ") + error.errorString() +
                        QStringLiteral(" at offset ") + QString::number(error.offset));
    }
    m_currentUuid = m_uuid;
    if (AbstractClientMessage* invalid = checkAttributes(client, message)) {
        return invalid;
    }
    AbstractClientMessage* made = nullptr;
    if (m_type == QLatin1String("echo")) {
        made = new EchoMessage(client, m_uuid, m_data);
    } else if (m_type == QLatin1String("add")) {
        made = new AddMessage(client, m_uuid, m_data);
    }
    return checkResult(client, message, made);
}

} // namespace ExampleServer

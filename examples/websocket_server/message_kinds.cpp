/*
 * Checks and answers the three example messages. Checking and answering read the numbers
 * separately, so process() counts on hasValidData() having accepted the data and ignores the
 * results of its own reads. Echo and add reply at once, while a later message replies from a timer
 * through the connection's handle. The later messages of one connection share a counter, which
 * caps how many replies may be waiting.
 */
#include "message_kinds.h"

#include <KemWebSocket/logger.h>

#include <QJsonObject>
#include <QTimer>

#include <cmath>

namespace ExampleServer {

using namespace KemWebSocket;

namespace {

// A whole number (7.0 counts, 2.5 does not) within +-\a limit. Integers are compared as read,
// so 2^53 + 1 is refused rather than rounded.
bool readWholeNumber(const QJsonValue& value, qint64 limit, qint64* out)
{
    if (!value.isDouble()) {
        return false;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number ||
        std::fabs(number) > static_cast<double>(limit)) {
        return false;
    }
    const qint64 integer = value.toInteger();
    if (integer > limit || integer < -limit) {
        return false;
    }
    *out = integer;
    return true;
}

} // namespace

EchoMessage::EchoMessage(ReplyHandler* client, const QString& uuid, const QJsonValue& data)
    : AbstractClientMessage(client, QStringLiteral("echo"), 1, uuid, data)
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
    : AbstractClientMessage(client, QStringLiteral("add"), 2, uuid, data)
{}

bool AddMessage::readOperand(const QJsonValue& value, qint64* out)
{
    return readWholeNumber(value, Limit, out);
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
    // Each operand is within +-2^53, so the sum stays within +-2^54 and cannot overflow qint64.
    reply(new DataReply(m_type, m_typeId, m_uuid, QJsonObject{{QStringLiteral("sum"), a + b}}));
}

LaterMessage::LaterMessage(Connection& connection, const QString& uuid, const QJsonValue& data)
    : AbstractClientMessage(&connection, QStringLiteral("later"), 3, uuid, data)
    , m_handle(connection.handle())
{
    // The count lives in the connection's own state and in each waiting timer, so a timer that
    // fires after the connection is gone still has it.
    std::any& state = connection.userData();
    // The connection's first later message creates the counter and the following ones find it. The
    // any_cast below throws if userData() holds another type.
    if (!state.has_value()) {
        state = std::make_shared<int>(0);
    }
    m_pending = std::any_cast<std::shared_ptr<int>>(state);
}

// The limit of readWholeNumber() works both ways, so -5 passes it and needs the separate test for
// ms >= 0. With 99 replies waiting one more is accepted, with 100 it is refused.
bool LaterMessage::hasValidData() const
{
    qint64 ms = 0;
    return m_data.isObject() &&
           readWholeNumber(m_data.toObject().value(QStringLiteral("ms")), MaxDelayMs, &ms) &&
           ms >= 0 && *m_pending < MaxPending;
}

void LaterMessage::process()
{
    qint64 ms = 0;
    readWholeNumber(m_data.toObject().value(QStringLiteral("ms")), MaxDelayMs, &ms);
    // The message is deleted right after process(); the timer keeps copies of what it needs.
    ++*m_pending;
    // No context object is given, so the timer fires even when the connection is gone. The count
    // goes down before the handle is tested, whether or not the reply can be sent.
    QTimer::singleShot(static_cast<int>(ms), [handle = m_handle, pending = m_pending, type = m_type,
                                              typeId = m_typeId, uuid = m_uuid, data = m_data] {
        --*pending;
        if (!handle.isOpen() ||
            !handle.send(std::make_unique<DataReply>(type, typeId, uuid, data))) {
            HBX::LogStreamHelper(getLogger("Server"), HBX::LogLevel::Debug, __FILE__, __LINE__,
                                 __PRETTY_FUNCTION__)
                << "Client gone before its late reply:" << uuid;
        }
    });
}

MessageRegistry exampleKinds()
{
    MessageRegistry kinds;
    kinds.add<EchoMessage>(QStringLiteral("echo"))
        .add<AddMessage>(QStringLiteral("add"))
        .add<LaterMessage>(QStringLiteral("later"));
    return kinds;
}

} // namespace ExampleServer

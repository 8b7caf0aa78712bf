#include <KemWebSocketServer/message_registry.h>

#include <KemWebSocket/json_keys.h>
#include <KemWebSocket/logger.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <utility>

namespace KemWebSocket {

namespace {

/// An object with a reply's members, "data" and "uuid" when asked for, and placeholder values.
/// Qt's insert() makes the key and the value afresh and moves the members after it, several
/// allocations a member; filling in the values of a copy of this costs about half as much, and a
/// reply is built for every message.
QJsonObject dataReplyMembers(bool withData, bool withUuid)
{
    QJsonObject members{{JsonKeys::TYPE(), QString()}, {JsonKeys::TYPEID(), 0}};
    if (withData) {
        members.insert(JsonKeys::DATA(), QJsonValue::Null);
    }
    if (withUuid) {
        members.insert(JsonKeys::UUID_(), QString());
    }
    return members;
}

} // namespace

DataReply::DataReply(const QString& type, int typeId, const QString& uuid, const QJsonValue& data)
{
    // The members of ReplyMessage(type, typeId, uuid), then "data" unless it is undefined, as
    // insert() has it. They are filled in through an iterator, in their order ("data", "type",
    // "typeId", "uuid"), which finds no key.
    static const QJsonObject members[2][2] = {
        {dataReplyMembers(false, false), dataReplyMembers(false, true)},
        {dataReplyMembers(true, false), dataReplyMembers(true, true)}};
    const bool withData = !data.isUndefined();
    m_jsonRepresentation = members[withData][!uuid.isEmpty()];
    auto member = m_jsonRepresentation.begin();
    if (withData) {
        (member++).value() = data;
    }
    (member++).value() = type;
    (member++).value() = typeId;
    if (!uuid.isEmpty()) {
        member.value() = uuid;
    }
}

InvalidJsonMessage::InvalidJsonMessage(ReplyHandler* client, const QString& reason)
    : AbstractClientMessage(client, QString(), 0, QString(), QJsonValue(QJsonValue::Null))
    , m_reason(reason)
{}

void InvalidJsonMessage::process()
{
    reply(new ErrorMessage(ErrorMessage::ErrorData{InvalidJson, QString(), m_reason}));
}

bool InvalidJsonMessage::hasValidData() const
{
    return true;
}

Answer::Answer(const QJsonValue& replyData)
    : data(replyData)
{}

Answer::Answer(const QJsonObject& replyData)
    : data(replyData)
{}

Answer::Answer(const QJsonArray& replyData)
    : data(replyData)
{}

Answer Answer::rejected(const QString& reason)
{
    Answer answer{QJsonValue()};
    answer.rejection = reason;
    return answer;
}

Rejection::Rejection(const QString& reason)
    : std::runtime_error(reason.toStdString())
{}

QString Rejection::reason() const
{
    return QString::fromStdString(what());
}

// A message kind made of a validator and a handler, shared by every message of the kind; the
// handler answers by returning (MessageRegistry::Handler) or through a Responder (LaterHandler).
template <typename Handler>
class KindMessage : public AbstractClientMessage
{
public:
    struct Kind
    {
        MessageRegistry::Validator isValid;
        Handler handle;
    };

    KindMessage(std::shared_ptr<const Kind> kind, Connection& connection, const QString& type,
                int typeId, const QString& uuid, const QJsonValue& data)
        : AbstractClientMessage(&connection, type, typeId, uuid, data)
        , m_kind(std::move(kind))
        , m_connection(connection)
    {}

    bool hasValidData() const override { return !m_kind->isValid || m_kind->isValid(m_data); }

protected:
    std::shared_ptr<const Kind> m_kind;
    Connection& m_connection;
};

namespace {

// A reply of \a answer to the message of \a type, \a typeId and \a uuid.
std::unique_ptr<ReplyMessage> replyFor(const Answer& answer, const QString& type, int typeId,
                                       const QString& uuid)
{
    if (answer.rejection.isEmpty()) {
        return std::make_unique<DataReply>(type, typeId, uuid, answer.data);
    }
    return std::make_unique<ErrorMessage>(
        ErrorMessage::ErrorData{RejectedMessage, uuid, answer.rejection});
}

class FunctionMessage : public KindMessage<MessageRegistry::Handler>
{
public:
    using KindMessage::KindMessage;

    void process() override
    {
        Answer answer{QJsonValue()};
        try {
            answer = m_kind->handle(m_connection, m_data);
        } catch (const Rejection& rejection) {
            answer = Answer::rejected(rejection.reason());
        }
        reply(replyFor(answer, m_type, m_typeId, m_uuid).release());
    }
};

} // namespace

// What every copy of one message's Responder shares: where the answer goes and whether it went.
struct Responder::Shared
{
    ConnectionHandle connection;
    QString type;
    int typeId = 0;
    QString uuid;
    std::atomic<bool> answered{false};

    ~Shared()
    {
        if (!answered.load()) {
            // Nobody answers any more: the client still gets an answer.
            connection.send(std::make_unique<ErrorMessage>(
                ErrorMessage::ErrorData{InternalError, uuid, QStringLiteral("Internal error")}));
        }
    }
};

Responder::Responder(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{}

bool Responder::answer(const Answer& answer) const
{
    if (!m_shared || m_shared->answered.exchange(true)) {
        return false;
    }
    return m_shared->connection.send(
        replyFor(answer, m_shared->type, m_shared->typeId, m_shared->uuid));
}

// A message kind whose handler answers through a Responder.
class LaterMessage : public KindMessage<MessageRegistry::LaterHandler>
{
public:
    using KindMessage::KindMessage;
    void process() override;
};

void LaterMessage::process()
{
    auto shared = std::make_shared<Responder::Shared>();
    shared->connection = m_connection.handle();
    shared->type = m_type;
    shared->typeId = m_typeId;
    shared->uuid = m_uuid;
    const Responder responder(shared);
    try {
        m_kind->handle(m_connection, m_data, responder);
    } catch (const Rejection& rejection) {
        responder.answer(Answer::rejected(rejection.reason()));
    } catch (...) {
        // Answered by serveText() as an internal error, unless the handler answered first.
        if (shared->answered.exchange(true)) {
            return;
        }
        throw;
    }
}

MessageRegistry::Validator MessageRegistry::strings(const QList<StringMember>& members)
{
    return [members](const QJsonValue& data) {
        return std::all_of(members.begin(), members.end(), [&data](const StringMember& member) {
            const QJsonValue value = data[member.name];
            const qsizetype length = value.toString().size();
            return value.isString() && length >= member.minLength && length <= member.maxLength;
        });
    };
}

namespace {

// The maker of a kind of \a Message made of \a isValid and \a handle; \a require gives the
// connection a kind needs, or throws.
template <typename Message, typename Handler>
MessageRegistry::Maker makerOf(const QString& type, int typeId, MessageRegistry::Validator isValid,
                               Handler handle, Connection& (*require)(Connection*))
{
    auto kind = std::make_shared<const typename Message::Kind>(
        typename Message::Kind{std::move(isValid), std::move(handle)});
    return [kind, type, typeId, require](Connection* connection, ReplyHandler*, const QString& uuid,
                                         const QJsonValue& data) -> AbstractClientMessage* {
        return new Message(kind, require(connection), type, typeId, uuid, data);
    };
}

} // namespace

MessageRegistry& MessageRegistry::add(const QString& type, int typeId, Validator isValid,
                                      Handler handle)
{
    return add(type, makerOf<FunctionMessage>(type, typeId, std::move(isValid), std::move(handle),
                                              &requireConnection));
}

MessageRegistry& MessageRegistry::addLater(const QString& type, int typeId, Validator isValid,
                                           LaterHandler handle)
{
    return add(type, makerOf<LaterMessage>(type, typeId, std::move(isValid), std::move(handle),
                                           &requireConnection));
}

MessageRegistry& MessageRegistry::add(const QString& type, Maker maker)
{
    m_makers[type] = std::move(maker);
    return *this;
}

const MessageRegistry::Maker* MessageRegistry::find(const QString& type) const
{
    const auto found = m_makers.constFind(type);
    return found == m_makers.cend() ? nullptr : &found.value();
}

QStringList MessageRegistry::types() const
{
    QStringList types = m_makers.keys();
    std::sort(types.begin(), types.end());
    return types;
}

Connection& MessageRegistry::requireConnection(Connection* connection)
{
    if (!connection) {
        throw std::logic_error("this message kind needs its connection, and there is none");
    }
    return *connection;
}

FactoryMaker MessageRegistry::factoryMaker() const
{
    auto registry = std::make_shared<const MessageRegistry>(*this);
    return [registry](Connection& connection) {
        return std::make_unique<RegistryFactory>(registry, &connection, connection.logger());
    };
}

RegistryFactory::RegistryFactory(std::shared_ptr<const MessageRegistry> registry,
                                 Connection* connection, HBX::IHBXLogger& logger)
    : AbstractClientMessageFactory(logger)
    , m_registry(std::move(registry))
    , m_connection(connection)
{}

AbstractClientMessage* RegistryFactory::createMessage(ReplyHandler* client, const QString& message)
{
    m_currentUuid.clear();
    const QJsonParseError error = parseMessage(message);
    if (error.error != QJsonParseError::NoError) {
        return new InvalidJsonMessage(
            client, QStringLiteral("Invalid JSON: ") + error.errorString() +
                        QStringLiteral(" at offset ") + QString::number(error.offset));
    }
    m_currentUuid = m_uuid;
    AbstractClientMessage* invalid = checkAttributes(client, message);
    AbstractClientMessage* made = nullptr;
    if (!invalid) {
        if (const MessageRegistry::Maker* maker = m_registry->find(m_type)) {
            made = (*maker)(m_connection, client, m_uuid, m_data);
        }
    }
    // The message holds its data. The factory lives as long as its connection, and keeping
    // the last message's data would make an idle connection as large as what it last sent.
    m_data = QJsonValue(QJsonValue::Undefined);
    return invalid ? invalid : checkResult(client, message, made);
}

namespace {

// Reads the protected envelope of any message: its uuid for the answer to a message whose
// processing threw, its type for the server's counters.
struct MessageEnvelope : AbstractClientMessage
{
    static const QString& uuidOf(const AbstractClientMessage& message)
    {
        return message.*(&MessageEnvelope::m_uuid);
    }
    static const QString& typeOf(const AbstractClientMessage& message)
    {
        return message.*(&MessageEnvelope::m_type);
    }
};

void answerInternalError(AbstractClientMessageFactory& factory,
                         const AbstractClientMessage* message, ReplyHandler& client,
                         HBX::IHBXLogger& logger, const char* what) noexcept
{
    try {
        HBX::LogStreamHelper(logger, HBX::LogLevel::Error, __FILE__, __LINE__, __PRETTY_FUNCTION__)
            << "Processing a message failed:" << what;
        QString uuid;
        if (message) {
            uuid = MessageEnvelope::uuidOf(*message);
        } else if (const auto* registryFactory = dynamic_cast<const RegistryFactory*>(&factory)) {
            uuid = registryFactory->currentUuid();
        }
        client.handleReply(new ErrorMessage(
            ErrorMessage::ErrorData{InternalError, uuid, QStringLiteral("Internal error")}));
    } catch (...) {
        // Out of memory, or the connection is gone: nobody is left to answer.
    }
}

} // namespace

void serveText(AbstractClientMessageFactory& factory, ReplyHandler& client, const QString& text,
               HBX::IHBXLogger& logger)
{
    serveCountedText(factory, client, text, logger, nullptr);
}

void serveCountedText(AbstractClientMessageFactory& factory, ReplyHandler& client,
                      const QString& text, HBX::IHBXLogger& logger, QString* servedType)
{
    std::unique_ptr<AbstractClientMessage> message;
    try {
        message.reset(factory.createMessage(&client, text));
        if (!message) {
            throw std::logic_error("the factory made no message");
        }
        if (servedType) {
            *servedType = MessageEnvelope::typeOf(*message);
        }
        message->process();
    } catch (const std::exception& e) {
        answerInternalError(factory, message.get(), client, logger, e.what());
    } catch (...) {
        answerInternalError(factory, message.get(), client, logger, "an exception of unknown type");
    }
}

} // namespace KemWebSocket

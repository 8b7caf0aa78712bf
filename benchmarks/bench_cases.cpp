/*
 * Answers one JSON text along two routes that should agree, and generates the texts to feed them.
 * On the library route, Road passes the text to EchoFactory, which gives back either an echo
 * message or an error message; process() on it delivers a reply to TextReplyHandler, which holds
 * the serialised text until takeText() empties it. On the direct route, floorImpl() takes the same
 * decisions in one function and gets its warning behaviour as a template argument. An error reply
 * carries a fresh random uuid of its own, so rejections from the two routes can be compared only
 * with that member left out.
 */
#include "bench_cases.h"

#include <KemWebSocket/json_keys.h>
#include <KemWebSocket/logger.h>

#include <HBXLogger/HBXLoggerBootstrap.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLatin1String>
#include <QUuid>

#include <cstring>
#include <memory>

namespace KemBench {

using KemWebSocket::AbstractClientMessage;
using KemWebSocket::InvalidMessage;
using KemWebSocket::ReplyHandler;
using KemWebSocket::ReplyMessage;

EchoReply::EchoReply(const QString& type, int typeId, const QString& uuid, const QJsonValue& data)
    : ReplyMessage(type, typeId, uuid)
{
    m_jsonRepresentation.insert(KemWebSocket::JsonKeys::DATA(), data);
}

void EchoMessage::process()
{
    // Allocated here and not freed here: when the client is a TextReplyHandler, handleReply()
    // takes ownership of the reply and deletes it.
    reply(new EchoReply(m_type, m_typeId, m_uuid, m_data));
}

bool EchoMessage::hasValidData() const
{
    return m_data.isObject();
}

// The caller owns the returned message, which is an InvalidMessage for a rejected text rather than
// null. parseMessage() has to run first, because the later steps work on the m_type, m_typeId,
// m_uuid and m_data of the message just parsed.
AbstractClientMessage* EchoFactory::createMessage(ReplyHandler* client, const QString& message)
{
    if (parseMessage(message).error != QJsonParseError::NoError) {
        return new InvalidMessage(client, QString(), QStringLiteral("Message is not JSON"));
    }
    if (AbstractClientMessage* invalid = checkAttributes(client, message)) {
        return invalid;
    }
    // Stays null for an unknown type, which checkResult() turns into an error message. It may also
    // replace an echo message whose data is not an object, so its result must be returned, not
    // made.
    AbstractClientMessage* made = nullptr;
    if (m_type == QLatin1String("echo")) {
        made = new EchoMessage(client, m_type, m_typeId, m_uuid, m_data);
    }
    return checkResult(client, message, made);
}

void TextReplyHandler::handleReply(ReplyMessage* message)
{
    // Ownership is taken before serialising, so the reply is deleted however the function is left.
    const std::unique_ptr<ReplyMessage> owned(message);
    m_text = owned->toJsonString();
}

QString TextReplyHandler::takeText()
{
    // The swap leaves m_text empty, so a message that produced no reply gives an empty string here
    // instead of the previous message's reply.
    QString text;
    text.swap(m_text);
    return text;
}

Road::Road(HBX::IHBXLogger& logger)
    : factory(logger)
{}

QString Road::handle(const QString& text)
{
    // The message refers to the handler member and is deleted before this function returns.
    // Reading the text straight after process() works because the reply is delivered during that
    // call.
    const std::unique_ptr<AbstractClientMessage> message(factory.createMessage(&handler, text));
    message->process();
    return handler.takeText();
}

namespace {

// The floor without logging: a rejection is answered and nothing else happens.
struct NoWarnings
{
    void operator()(const char*, const QString&, const char*) const {}
};

// The floor with logging: the record the road writes (each item followed by one space unless
// the logger turns spacing off), built in one std::string and handed to log().
struct DirectWarnings
{
    HBX::IHBXLogger& logger;

    void operator()(const char* lead, const QString& message, const char* tail) const
    {
        // The level is tested before toUtf8(), so a disabled logger costs one call and no
        // conversion.
        if (!logger.isWarningEnabled()) {
            return;
        }
        const bool spaced = !logger.isSpacingDisabled();
        const QByteArray utf8 = message.toUtf8();
        const std::size_t leadLength = std::strlen(lead);
        const std::size_t tailLength = tail ? std::strlen(tail) : 0;
        std::string record;
        // The 3 leaves room for the spaces after lead, message and tail, so the appends never
        // reallocate. For "Got message no type: " (21 characters), a text of 150 bytes and a tail
        // of one character, 175 bytes are reserved. Without a tail at most two of the spaces are
        // used.
        record.reserve(leadLength + static_cast<std::size_t>(utf8.size()) + tailLength + 3);
        record.append(lead, leadLength);
        if (spaced) {
            record += ' ';
        }
        record.append(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        if (spaced) {
            record += ' ';
        }
        if (tail) {
            record.append(tail, tailLength);
            if (spaced) {
                record += ' ';
            }
        }
        logger.log(HBX::LogLevel::Warning, record, __FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
};

// The order of the checks decides the answer when several things are wrong: a text with neither
// uuid nor type is reported as lacking the uuid. A text that is not JSON is answered without a
// warning.
template <typename Warn>
QString floorImpl(const QString& text, const Warn& warn)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        return floorErrorReply(QString(), QStringLiteral("Message is not JSON"));
    }
    // A top-level array parses without error, but object() then gives an empty object, so such a
    // text is rejected for its missing uuid. Members of the wrong type behave like absent ones: a
    // numeric type reads as an empty string, a textual typeId as 0.
    const QJsonObject object = document.object();
    const QJsonValue data = object.value(QStringLiteral("data"));
    const QString type = object.value(QStringLiteral("type")).toString();
    const int typeId = object.value(QStringLiteral("typeId")).toInt(0);
    const QString uuid = object.value(QStringLiteral("uuid")).toString();

    if (uuid.isEmpty()) {
        warn("Got message without uuid: ", text, "'");
        return floorErrorReply(QString(), QStringLiteral("Got message without uuid"));
    }
    if (type.isEmpty()) {
        warn("Got message no type: ", text, "'");
        return floorErrorReply(uuid, QStringLiteral("Message has no type"));
    }
    if (type != QLatin1String("echo")) {
        warn("Could not parse message: ", text, nullptr);
        return floorErrorReply(uuid, QStringLiteral("Invalid type"));
    }
    if (!data.isObject()) {
        warn("Resulting JSon message has invalid data... ", text, nullptr);
        return floorErrorReply(uuid, QStringLiteral("Has invalid data part"));
    }

    // QJsonObject keeps its keys sorted, so the order of these inserts does not affect the text.
    // That is what lets a valid reply be compared with the road's character by character.
    QJsonObject reply;
    reply.insert(QStringLiteral("type"), type);
    reply.insert(QStringLiteral("typeId"), typeId);
    reply.insert(QStringLiteral("uuid"), uuid); // never empty here
    reply.insert(QStringLiteral("data"), data);
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

} // namespace

QString floorHandle(const QString& text)
{
    return floorImpl(text, NoWarnings{});
}

QString floorHandleLogged(const QString& text, HBX::IHBXLogger& logger)
{
    return floorImpl(text, DirectWarnings{logger});
}

QString roadErrorReply(const QString& clientUuid, const QString& reason)
{
    KemWebSocket::ErrorMessage::ErrorData data{};
    data.errorClass = 1;
    data.uuid = clientUuid;
    data.errorMessage = reason;
    const KemWebSocket::ErrorMessage reply(data);
    return reply.toJsonString();
}

QString floorErrorReply(const QString& clientUuid, const QString& reason)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("type"), QStringLiteral("error"));
    reply.insert(QStringLiteral("typeId"), -1);
    // This identifies the reply itself and differs at each call; the uuid of the rejected message
    // travels inside data.
    reply.insert(QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithBraces));
    reply.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("uuid"), clientUuid},
                                                     {QStringLiteral("errorClass"), 1},
                                                     {QStringLiteral("errorMessage"), reason}});
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

HBX::IHBXLogger& roadGetLogger(const char* name)
{
    return KemWebSocket::getLogger(name);
}

HBX::IHBXLogger& floorGetLogger(const char* name)
{
    static constexpr char prefix[] = "Kem.WebSocket.";
    // sizeof counts the terminating zero, hence the minus one: the prefix is 14 characters long.
    // For "MessageFactory" the reserve is 14 + 14 + 1 = 29, and both appends fit in that single
    // buffer.
    constexpr std::size_t prefixLength = sizeof(prefix) - 1;
    const std::size_t nameLength = std::strlen(name);
    std::string fullName;
    fullName.reserve(prefixLength + nameLength + 1);
    fullName.append(prefix, prefixLength);
    fullName.append(name, nameLength);
    return HBX::HBXLoggerBootstrap::getHBXRootLogger().getChildLogger(fullName);
}

HBX::IHBXLogger& bareLookup(const std::string& fullName)
{
    return HBX::HBXLoggerBootstrap::getHBXRootLogger().getChildLogger(fullName);
}

const QString& clientUuid()
{
    static const QString uuid = QStringLiteral("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}");
    return uuid;
}

namespace {

// Item records, serialised compactly, until they fill about dataBytes bytes.
QJsonArray items(std::size_t dataBytes)
{
    QJsonArray list;
    std::size_t length = 2; // the brackets
    // The empty-list test guarantees one item even for a target of 0. For validMessage(100) the
    // target is 90: item 0 takes 72 bytes plus a comma, so length is 75; item 1 takes 76 plus a
    // comma, so length is 152 and the loop ends with two items.
    for (int i = 0; list.isEmpty() || length < dataBytes; ++i) {
        const QJsonObject item{
            {QStringLiteral("id"), i},
            {QStringLiteral("name"), QStringLiteral("item-%1").arg(i)},
            {QStringLiteral("score"), i * 0.25},
            {QStringLiteral("active"), i % 2 == 0},
            {QStringLiteral("tags"), QJsonArray{QStringLiteral("alpha"), QStringLiteral("beta")}}};
        length +=
            static_cast<std::size_t>(QJsonDocument(item).toJson(QJsonDocument::Compact).size()) + 1;
        list.append(item);
    }
    return list;
}

// The size is unsigned, so subtracting 10 from a smaller value would wrap round to a huge target;
// such values become 0 instead.
QJsonObject itemsObject(std::size_t dataBytes)
{
    // {"items":...} adds 10 bytes around the array.
    return QJsonObject{{QStringLiteral("items"), items(dataBytes > 10 ? dataBytes - 10 : 0)}};
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

constexpr std::size_t rejectionDataBytes = 100;

} // namespace

QString validMessage(std::size_t dataBytes)
{
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("echo")},
                               {QStringLiteral("typeId"), 7},
                               {QStringLiteral("uuid"), clientUuid()},
                               {QStringLiteral("data"), itemsObject(dataBytes)}});
}

QString messageWithoutUuid()
{
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("echo")},
                               {QStringLiteral("typeId"), 7},
                               {QStringLiteral("data"), itemsObject(rejectionDataBytes)}});
}

QString messageWithoutType()
{
    return compact(QJsonObject{{QStringLiteral("typeId"), 7},
                               {QStringLiteral("uuid"), clientUuid()},
                               {QStringLiteral("data"), itemsObject(rejectionDataBytes)}});
}

// The type is present, so this text passes the attribute checks and fails only when no kind
// matches it.
QString messageOfUnknownType()
{
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("nosuch")},
                               {QStringLiteral("typeId"), 7},
                               {QStringLiteral("uuid"), clientUuid()},
                               {QStringLiteral("data"), itemsObject(rejectionDataBytes)}});
}

QString messageWithInvalidData()
{
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("echo")},
                               {QStringLiteral("typeId"), 7},
                               {QStringLiteral("uuid"), clientUuid()},
                               {QStringLiteral("data"), items(rejectionDataBytes)}});
}

std::vector<MessageCase> messageCases()
{
    return {
        {"valid/100B", validMessage(100), false},
        {"valid/4KiB", validMessage(4 * 1024), false},
        {"valid/64KiB", validMessage(64 * 1024), false},
        {"valid/1MiB", validMessage(1024 * 1024), false},
        {"reject_no_uuid", messageWithoutUuid(), true},
        {"reject_no_type", messageWithoutType(), true},
        {"reject_unknown_type", messageOfUnknownType(), true},
        {"reject_invalid_data", messageWithInvalidData(), true},
        {"not_json", QStringLiteral("{\"type\":"), true},
    };
}

std::size_t utf8Length(const QString& text)
{
    return static_cast<std::size_t>(text.toUtf8().size());
}

} // namespace KemBench

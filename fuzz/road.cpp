/*
 * Sends incoming bytes through a working message factory and compares the outcome with an answer
 * worked out separately. travel() decodes the bytes, lets RoadFactory build a message, runs it and
 * collects the replies, while warnings land in the logger the caller passed in. violation() calls
 * expectedAnswer() on the same bytes and returns the first difference as text, an empty string
 * meaning a match. The logger has to start empty for each input, because its records pile up and
 * violation() accepts none for a good message and exactly one for a rejected one.
 * logLineViolation() stands apart and checks only how a text is formatted as a log line.
 */
#include "road.h"

#include <KemWebSocket/json_keys.h>
#include <KemWebSocket/reply_message.h>

#include <HBXLogger/HBXQtLogger.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace Road {

namespace {

using namespace KemWebSocket;

// The factory's reading of an "add" operand: toInt() falls back to its default for anything
// that is not a whole number within 32 bits, so two different defaults tell a real 0 or 1 from
// the fallback.
bool readOperand(const QJsonObject& object, const QString& key, int* out)
{
    // A missing key gives an undefined value, which fails the same way as a wrong type. For 2.5
    // the two calls give 0 and 1, so they differ and the operand is refused; for 1 both give 1. On
    // failure the caller's variable is left untouched.
    const QJsonValue value = object.value(key);
    const int first = value.toInt(0);
    if (first != value.toInt(1)) {
        return false;
    }
    *out = first;
    return true;
}

// A reply with the envelope and a "data" member.
class DataReply : public ReplyMessage
{
public:
    DataReply(const QString& type, int typeId, const QString& uuid, const QJsonValue& data)
        : ReplyMessage(type, typeId, uuid)
    {
        // Inserting an undefined value into a QJsonObject leaves the member out, so the data
        // handed in must be defined for the reply to have a "data" member.
        m_jsonRepresentation.insert(JsonKeys::DATA(), data);
    }
};

class EchoMessage : public AbstractClientMessage
{
public:
    using AbstractClientMessage::AbstractClientMessage;
    void process() override { reply(new DataReply(m_type, m_typeId, m_uuid, m_data)); }
    // JSON null counts as present: {"data":null} is accepted and null is sent back. Data is
    // refused just when the member is absent.
    bool hasValidData() const override { return !m_data.isUndefined(); }
};

class AddMessage : public AbstractClientMessage
{
public:
    using AbstractClientMessage::AbstractClientMessage;

    void process() override
    {
        // The zeros matter because the results of readOperand() are ignored below: an operand that
        // cannot be read would count as 0. hasValidData() applies the same reading and refuses
        // such a message.
        int a = 0;
        int b = 0;
        const QJsonObject operands = m_data.toObject();
        readOperand(operands, QStringLiteral("a"), &a);
        readOperand(operands, QStringLiteral("b"), &b);
        // Both operands are widened before the addition, since two 32-bit values can add up to
        // more than 32 bits hold: 2147483647 + 1 gives 2147483648 here, where an int would
        // overflow.
        const qint64 sum = qint64{a} + qint64{b};
        reply(new DataReply(m_type, m_typeId, m_uuid, QJsonObject{{QStringLiteral("sum"), sum}}));
    }

    bool hasValidData() const override
    {
        int unused = 0;
        // toObject() gives an empty object for anything that is not an object, so the lookups
        // cannot fail badly, they just find nothing.
        const QJsonObject operands = m_data.toObject();
        return m_data.isObject() && readOperand(operands, QStringLiteral("a"), &unused) &&
               readOperand(operands, QStringLiteral("b"), &unused);
    }
};

// Owns every reply it is handed and keeps its text.
class ReplyCollector : public ReplyHandler
{
public:
    void handleReply(ReplyMessage* message) override
    {
        // Ownership is taken before anything else, so the message is freed even if making or
        // storing its text throws.
        const std::unique_ptr<ReplyMessage> owned(message);
        replies.push_back(owned->toJsonString());
    }
    std::vector<QString> replies;
};

// The oracle's reading of a whole number within 32 bits, done on the double itself.
bool wholeInt32(const QJsonValue& value, int* out)
{
    // Qt reports every JSON number as a double here, whether it was written as 1 or 1.0, so both
    // are read as 1. A string such as "1" is refused.
    if (!value.isDouble()) {
        return false;
    }
    const double number = value.toDouble();
    // The range test has to come before the cast, because converting a double outside the range of
    // int is undefined behaviour. Both limits are exactly representable as doubles, so 2147483647
    // passes and 2147483648 does not.
    if (std::trunc(number) != number || number < double{INT_MIN} || number > double{INT_MAX}) {
        return false;
    }
    *out = static_cast<int>(number);
    return true;
}

// The oracle's reading of a JSON text, incoming or a reply. Qt's reader drops a U+FEFF written
// as the character itself at the start of a string that holds no escape, while the escape
// \ufeff reads whole. In a text that Qt's reader accepts, every U+FEFF but one at the very start
// (a byte order mark, skipped) stands inside a string, so writing each of those as the escape
// reads the text as it is written.
QJsonDocument readJson(const QString& text, QJsonParseError* error)
{
    // This first parse alone decides whether the text is accepted. The rewritten text below is
    // parsed only after it succeeded, so the error reported for bad input refers to the text as it
    // came.
    const QJsonDocument plain = QJsonDocument::fromJson(text.toUtf8(), error);
    const QChar feff(0xFEFF);
    if (error->error != QJsonParseError::NoError || !text.contains(feff)) {
        return plain;
    }
    // The first character is kept as it is: a byte order mark there lies outside any string, where
    // a backslash escape would be a syntax error. mid(1) makes a copy, so the caller's text is not
    // changed.
    const QString escaped = text.left(1) + text.mid(1).replace(feff, QStringLiteral("\\ufeff"));
    return QJsonDocument::fromJson(escaped.toUtf8(), error);
}

// For texts already known to parse, or where failure may look like an empty document: the error is
// dropped, and object() on the result then has no members.
QJsonDocument readJson(const QString& text)
{
    QJsonParseError error{};
    return readJson(text, &error);
}

QString stringMember(const QJsonObject& object, const QString& key)
{
    // A missing member and one of another type both end up as an empty string, so {"uuid":5} is
    // treated just like a message without a uuid.
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The size is passed along so that a NUL character inside the text does not end the string
    // early.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Quotes a QString for a violation message, cut to a readable length.
std::string quoted(const QString& text)
{
    constexpr qsizetype shown = 200;
    return "'" + utf8(text.left(shown)) + (text.size() > shown ? "...'" : "'");
}

QStringList sortedKeys(const QJsonObject& object)
{
    // The result is compared with fixed lists, and list comparison depends on order, so those
    // lists have to be written in sorted order too.
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

std::string recordViolation(const Record& record, const std::string& expectedText)
{
    if (record.level != HBX::LogLevel::Warning) {
        return "the record's level is " + std::to_string(static_cast<int>(record.level));
    }
    if (record.text != expectedText) {
        return "the record's text differs from the warning items and the whole message (" +
               std::to_string(record.text.size()) + " bytes instead of " +
               std::to_string(expectedText.size()) + ")";
    }
    const std::string sourceFile = "client_message_factory.cpp";
    // Only the end of the path is compared, as the directories before it depend on where the
    // library was built. The size test comes first: with a shorter name the subtraction would wrap
    // around and compare() would throw.
    if (record.file.size() < sourceFile.size() ||
        record.file.compare(record.file.size() - sourceFile.size(), sourceFile.size(),
                            sourceFile) != 0) {
        return "the record's file is " + record.file;
    }
    if (record.line <= 0) {
        return "the record's line is " + std::to_string(record.line);
    }
    // A substring search accepts a return type and parameters around the name. The name stops at
    // "check", so both checkAttributes and checkResult match.
    if (record.function.find("KemWebSocket::AbstractClientMessageFactory::check") ==
        std::string::npos) {
        return "the record's function is " + record.function;
    }
    return {};
}

} // namespace

HBX::IHBXLogger& RecordingLogger::getChildLogger(const std::string&)
{
    return *this;
}

void RecordingLogger::log(HBX::LogLevel level, const std::string& text, const char* file, int line,
                          const char* function) noexcept
{
    try {
        // A null file or function becomes an empty string, since building a std::string from a
        // null pointer is undefined behaviour.
        m_records.push_back({level, text, file ? file : "", line, function ? function : ""});
    } catch (...) {
        // Out of memory: the record is dropped, as log() must not throw.
    }
}

AbstractClientMessage* RoadFactory::createMessage(ReplyHandler* client, const QString& message)
{
    // The parse result is stored before anything can return, because travel() reads it afterwards
    // to tell a syntax error from a message that was made.
    m_lastParseError = parseMessage(message);
    if (m_lastParseError.error != QJsonParseError::NoError) {
        return nullptr;
    }
    if (AbstractClientMessage* invalid = checkAttributes(client, message)) {
        return invalid;
    }
    AbstractClientMessage* made = nullptr;
    if (m_type == QLatin1String("echo")) {
        made = new EchoMessage(client, m_type, m_typeId, m_uuid, m_data);
    } else if (m_type == QLatin1String("add")) {
        made = new AddMessage(client, m_type, m_typeId, m_uuid, m_data);
    }
    // For a type that is neither "echo" nor "add", made is still null at this point. checkResult()
    // is called all the same, and expectedAnswer() calls for an "Invalid type" rejection in that
    // case.
    return checkResult(client, message, made);
}

Answer travel(const QByteArray& bytes, HBX::IHBXLogger& logger)
{
    // The collector and the factory are declared before the message and so outlive it; the message
    // is given a pointer to the collector as its client.
    ReplyCollector collector;
    RoadFactory factory(logger);
    const std::unique_ptr<AbstractClientMessage> message(
        factory.createMessage(&collector, QString::fromUtf8(bytes)));
    Answer answer;
    answer.parseError = factory.lastParseError();
    if (message) {
        message->process();
    }
    // The replies may be moved out only after process() has run, as that is when they are
    // collected.
    answer.replies = std::move(collector.replies);
    return answer;
}

Expected expectedAnswer(const QByteArray& bytes)
{
    Expected expected;
    QJsonParseError error{};
    const QJsonDocument document = readJson(QString::fromUtf8(bytes), &error);
    if (error.error != QJsonParseError::NoError) {
        expected.parseError = error.error;
        return expected;
    }
    // Valid JSON that is not an object, such as [1], gives an empty object here. It is therefore
    // rejected for its missing uuid and not counted as a syntax error.
    const QJsonObject object = document.object();
    const QString uuid = stringMember(object, JsonKeys::UUID_());
    const QString type = stringMember(object, JsonKeys::TYPE());
    expected.kind = Expected::Kind::Rejected;
    // The order of the tests is part of the contract, as only the first defect is reported: {} is
    // rejected for its uuid although it has no type either, and {"uuid":"u"} for its type.
    // clientUuid stays empty in the first case, and violation() then expects an empty uuid in the
    // error data.
    if (uuid.isEmpty()) {
        expected.reason = QStringLiteral("Got message without uuid");
        return expected;
    }
    expected.clientUuid = uuid;
    if (type.isEmpty()) {
        expected.reason = QStringLiteral("Message has no type");
        return expected;
    }
    // The result is ignored on purpose of the rule that a typeId is optional: when it is absent or
    // not a whole 32-bit number, such as 2.5, typeId keeps its default 0 and the message is still
    // accepted.
    wholeInt32(object.value(JsonKeys::TYPEID()), &expected.typeId);
    const QJsonValue data = object.value(JsonKeys::DATA());
    if (type == QLatin1String("echo")) {
        if (data.isUndefined()) {
            expected.reason = QStringLiteral("Has invalid data part");
            return expected;
        }
        expected.kind = Expected::Kind::Echo;
        expected.data = data;
        return expected;
    }
    if (type == QLatin1String("add")) {
        int a = 0;
        int b = 0;
        const QJsonObject operands = data.toObject();
        if (!data.isObject() || !wholeInt32(operands.value(QStringLiteral("a")), &a) ||
            !wholeInt32(operands.value(QStringLiteral("b")), &b)) {
            expected.reason = QStringLiteral("Has invalid data part");
            return expected;
        }
        expected.kind = Expected::Kind::Add;
        expected.data = QJsonObject{{QStringLiteral("sum"), qint64{a} + qint64{b}}};
        return expected;
    }
    expected.reason = QStringLiteral("Invalid type");
    return expected;
}

std::string expectedRecordText(const QString& reason, const QString& message)
{
    // The texts must match byte for byte, doubled spaces included: one space belongs to the
    // warning item and one is added by the logger after each item. For the message {} without a
    // uuid the record is "Got message without uuid:  {} ' ".
    const std::string text = utf8(message);
    if (reason == QLatin1String("Got message without uuid")) {
        return "Got message without uuid:  " + text + " ' ";
    }
    if (reason == QLatin1String("Message has no type")) {
        return "Got message no type:  " + text + " ' ";
    }
    if (reason == QLatin1String("Invalid type")) {
        return "Could not parse message:  " + text + " ";
    }
    return "Resulting JSon message has invalid data...  " + text + " ";
}

std::string replyViolation(const QString& reply)
{
    QJsonParseError error{};
    const QJsonDocument document = readJson(reply, &error);
    if (error.error != QJsonParseError::NoError) {
        return "the reply is not JSON (" + utf8(error.errorString()) + "): " + quoted(reply);
    }
    if (!document.isObject()) {
        return "the reply is not a JSON object: " + quoted(reply);
    }
    // Writing the parsed document out again gives one fixed form, so equality rules out extra
    // whitespace, unsorted members and duplicate names, which the parsed object alone would no
    // longer show.
    if (QString::fromUtf8(document.toJson(QJsonDocument::Compact)) != reply) {
        return "the reply is not compact JSON with sorted members: " + quoted(reply);
    }
    const QJsonObject object = document.object();
    const QJsonValue type = object.value(JsonKeys::TYPE());
    int typeId = 0;
    if (!type.isString()) {
        return "the reply has no string \"type\": " + quoted(reply);
    }
    if (!wholeInt32(object.value(JsonKeys::TYPEID()), &typeId)) {
        return "the reply has no integer \"typeId\": " + quoted(reply);
    }
    // For ordinary replies the uuid may be absent, but if present it must be a non-empty string.
    // Error replies are held to the full list of members further down.
    if (object.contains(JsonKeys::UUID_())) {
        const QJsonValue uuid = object.value(JsonKeys::UUID_());
        if (!uuid.isString() || uuid.toString().isEmpty()) {
            return "the reply's \"uuid\" is not a non-empty string: " + quoted(reply);
        }
    }
    if (type.toString() != JsonKeys::ERROR_()) {
        return {};
    }

    const QStringList envelope{JsonKeys::DATA(), JsonKeys::TYPE(), JsonKeys::TYPEID(),
                               JsonKeys::UUID_()};
    if (sortedKeys(object) != envelope) {
        return "the error reply's members are not data, type, typeId, uuid: " + quoted(reply);
    }
    if (typeId != -1) {
        return "the error reply's typeId is not -1: " + quoted(reply);
    }
    // The pattern fixes the version digit 4 at the start of the third group and one of 8, 9, a or
    // b at the start of the fourth. This is the reply's own uuid; the client's uuid sits inside
    // "data" and may be empty.
    static const QRegularExpression braced(QStringLiteral(
        "^\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}$"));
    if (!braced.match(object.value(JsonKeys::UUID_()).toString()).hasMatch()) {
        return "the error reply's uuid is not a braced version-4 UUID: " + quoted(reply);
    }
    const QJsonValue dataValue = object.value(JsonKeys::DATA());
    const QJsonObject data = dataValue.toObject();
    const QStringList inner{JsonKeys::ERROR_CLASS(), JsonKeys::ERROR_MESSAGE(), JsonKeys::UUID_()};
    if (!dataValue.isObject() || sortedKeys(data) != inner) {
        return "the error reply's data members are not errorClass, errorMessage, uuid: " +
               quoted(reply);
    }
    int errorClass = 0;
    if (!wholeInt32(data.value(JsonKeys::ERROR_CLASS()), &errorClass)) {
        return "the error reply's errorClass is not an integer: " + quoted(reply);
    }
    if (!data.value(JsonKeys::ERROR_MESSAGE()).isString() ||
        !data.value(JsonKeys::UUID_()).isString()) {
        return "the error reply's errorMessage or uuid is not a string: " + quoted(reply);
    }
    return {};
}

std::string violation(const QByteArray& bytes, const Answer& answer,
                      const std::vector<Record>& records)
{
    const Expected expected = expectedAnswer(bytes);
    // Text that does not parse must leave no trace but the error code: the same code as Qt's
    // reader gives, no reply and no record.
    if (expected.kind == Expected::Kind::SyntaxError) {
        if (answer.parseError.error != expected.parseError) {
            return "Qt's reader reports error " + std::to_string(expected.parseError) +
                   ", the factory's record " + std::to_string(answer.parseError.error);
        }
        if (!answer.replies.empty()) {
            return "text that is not JSON was answered with a reply";
        }
        if (!records.empty()) {
            return "text that is not JSON wrote a warning record";
        }
        return {};
    }
    if (answer.parseError.error != QJsonParseError::NoError) {
        return "Qt's reader accepts the text, the factory reported error " +
               std::to_string(answer.parseError.error);
    }
    if (answer.replies.size() != 1) {
        return std::to_string(answer.replies.size()) + " replies instead of one";
    }
    const QString& reply = answer.replies.front();
    // The shape is checked before the content, so the lookups below can rely on it: typeId is
    // known to be a whole number, and toInt() cannot quietly fall back to 0.
    if (std::string problem = replyViolation(reply); !problem.empty()) {
        return problem;
    }
    const QJsonObject object = readJson(reply).object();
    const QString type = object.value(JsonKeys::TYPE()).toString();

    if (expected.kind == Expected::Kind::Rejected) {
        const QJsonObject data = object.value(JsonKeys::DATA()).toObject();
        if (type != JsonKeys::ERROR_()) {
            return "expected the error reply '" + utf8(expected.reason) + "', got " + quoted(reply);
        }
        if (data.value(JsonKeys::ERROR_MESSAGE()).toString() != expected.reason) {
            return "expected the reason '" + utf8(expected.reason) + "', got " + quoted(reply);
        }
        if (data.value(JsonKeys::ERROR_CLASS()).toInt() != 1) {
            return "the error class is not 1: " + quoted(reply);
        }
        if (data.value(JsonKeys::UUID_()).toString() != expected.clientUuid) {
            return "the error reply does not carry the client's uuid " +
                   quoted(expected.clientUuid) + ": " + quoted(reply);
        }
        if (records.size() != 1) {
            return std::to_string(records.size()) + " warning records instead of one";
        }
        // The bytes are decoded the same way as in travel(), so malformed UTF-8 shows up as the
        // same replacement characters in the expected text and in the record.
        return recordViolation(records.front(),
                               expectedRecordText(expected.reason, QString::fromUtf8(bytes)));
    }

    const QString expectedType =
        expected.kind == Expected::Kind::Echo ? QStringLiteral("echo") : QStringLiteral("add");
    if (type != expectedType) {
        return "expected a reply of type " + utf8(expectedType) + ", got " + quoted(reply);
    }
    if (object.value(JsonKeys::TYPEID()).toInt() != expected.typeId) {
        return "the reply does not carry typeId " + std::to_string(expected.typeId) + ": " +
               quoted(reply);
    }
    if (object.value(JsonKeys::UUID_()).toString() != expected.clientUuid) {
        return "the reply does not carry the uuid " + quoted(expected.clientUuid) + ": " +
               quoted(reply);
    }
    if (object.value(JsonKeys::DATA()) != expected.data) {
        return "the reply's data differs from what was expected: " + quoted(reply);
    }
    if (!records.empty()) {
        return "an accepted message wrote a warning record";
    }
    return {};
}

std::string logLineViolation(const std::string& text, std::size_t maxBytes)
{
    // With the largest possible limit nothing should be cut, which gives the full line to measure
    // the limited one against.
    const QString whole =
        HBX::HBXQtLogger::formatRecord(text, std::numeric_limits<std::size_t>::max());
    const QString line = HBX::HBXQtLogger::formatRecord(text, maxBytes);
    for (const QString* formatted : {&whole, &line}) {
        for (const QChar c : *formatted) {
            // This covers the control characters below 0x20, so line breaks and tabs too, as well
            // as 0x7f and the range 0x80 to 0x9f.
            if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f)) {
                return "a control character is left in the log line";
            }
        }
    }
    if (line == whole) {
        if (static_cast<std::size_t>(line.toUtf8().size()) > maxBytes) {
            return "an uncut log line is longer than the limit";
        }
        return {};
    }
    // The pattern has no wildcard, so it can only match the very end of the line.
    static const QRegularExpression marker(QStringLiteral(" \\[([0-9]+) bytes left out\\]$"));
    const QRegularExpressionMatch cut = marker.match(line);
    if (!cut.hasMatch()) {
        return "the log line was changed without a cut marker";
    }
    // The match starts at the space before the bracket, so kept is the line without its marker.
    // The limit applies to this part alone; the marker's own length comes on top.
    const QString kept = line.left(cut.capturedStart());
    if (static_cast<std::size_t>(kept.toUtf8().size()) > maxBytes) {
        return "the kept part of a cut log line is longer than the limit";
    }
    if (!whole.startsWith(kept)) {
        return "the kept part of a cut log line is not the start of the whole line";
    }
    // toULongLong() returns 0 when the digits do not fit, so an oversized count is reported along
    // with a real zero. The upper bound is the size of the raw text, not of the formatted line.
    const qulonglong leftOut = cut.captured(1).toULongLong();
    if (leftOut == 0 || leftOut > text.size()) {
        return "the cut marker counts " + utf8(cut.captured(1)) + " bytes of " +
               std::to_string(text.size());
    }
    return {};
}

std::string label(const Answer& answer)
{
    if (answer.parseError.error != QJsonParseError::NoError) {
        return "syntax error";
    }
    if (answer.replies.size() != 1) {
        return "malformed";
    }
    // A reply that does not parse yields an empty object and so an empty type, which ends up as
    // "malformed" below.
    const QJsonObject reply = QJsonDocument::fromJson(answer.replies.front().toUtf8()).object();
    const QString type = reply.value(JsonKeys::TYPE()).toString();
    if (type == JsonKeys::ERROR_()) {
        return utf8(
            reply.value(JsonKeys::DATA()).toObject().value(JsonKeys::ERROR_MESSAGE()).toString());
    }
    return type.isEmpty() ? std::string("malformed") : utf8(type);
}

} // namespace Road

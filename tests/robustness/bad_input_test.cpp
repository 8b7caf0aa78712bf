// Hand-written bad input through the whole road: bytes, a concrete factory, process() and the
// replies' JSON text. Each row names the one answer it must get; every row must also pass the
// checks the fuzz target applies to any input.
#include "road.h"

#include "../support/qt_messages.h"

#include <KemWebSocket/logger.h>

#include <HBXLogger/HBXQtLogger.h>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include <string>
#include <vector>

namespace {

using Road::Answer;
using Road::RecordingLogger;

// The bytes of a literal, embedded NUL characters included.
template <std::size_t N>
QByteArray bytes(const char (&text)[N])
{
    // N counts the terminating NUL that the compiler adds, so N - 1 bytes are taken: "a\0b" has N
    // = 4 and gives 3 bytes. The length is passed because the constructor would otherwise stop at
    // the first NUL.
    return QByteArray(text, static_cast<qsizetype>(N - 1));
}

QByteArray repeated(const char* piece, int times)
{
    // QByteArray(count, char) repeats a single character only. For longer pieces this appends in a
    // loop: 100,000 times the five bytes of {"a": make 500,000 bytes. Zero or negative times give
    // an empty array.
    QByteArray out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

QByteArray withUuid(const char* uuidJson)
{
    // The argument is spliced in as raw JSON, so a string needs its own quotes: "u" with its
    // quotes gives {"type":"echo","data":1,"uuid":"u"}, and null gives a JSON null. Type and data
    // are ones that are served, which leaves the answer to the uuid alone.
    return QByteArray(R"({"type":"echo","data":1,"uuid":)") + uuidJson + "}";
}

QByteArray withType(const char* typeJson)
{
    return QByteArray(R"({"uuid":"u","data":1,"type":)") + typeJson + "}";
}

// One input and everything that is expected of it. The members with defaults come last, so a row
// can stop after the answer when the text parses and no uuid or typeId is to come back.
struct Row
{
    const char* name;
    QByteArray input;
    std::string answer; // label(): "syntax error", "echo", "add" or the rejection reason
    QJsonParseError::ParseError parseError = QJsonParseError::NoError;
    QString uuid = {}; // the client's uuid as the reply carries it back
    int typeId = 0;    // the typeId an echo or add reply carries back
};

const std::string withoutUuid = "Got message without uuid";
const std::string noType = "Message has no type";
const std::string invalidType = "Invalid type";
const std::string invalidData = "Has invalid data part";

// Several expectations follow from arithmetic or encoding. The bytes ed a0 80 would encode a
// surrogate, which UTF-8 forbids, so each of the three becomes U+FFFD and the uuid is three of
// them. A typeId of 2147483648 is one more than an int can hold and is read as 0. The 32-bit
// minimum is written as -2147483647 - 1 because 2147483648 is no int literal to put a minus
// before. A typeId of -1e400 fails earlier, in the parser, and so gets no reply at all.
std::vector<Row> rows()
{
    // The answers show the order of the checks: a text with neither uuid nor type, such as the
    // top-level array read as an empty object, is rejected for the uuid; then come the type's
    // presence, whether it is served, and the data. A row aimed at a later check therefore needs a
    // message that passes the earlier ones.
    const QString u = QStringLiteral("u");
    return {
        // Nesting
        {"100,000 opening brackets are too deeply nested", QByteArray(100000, '['), "syntax error",
         QJsonParseError::DeepNesting},
        {"100,000 nested objects are too deeply nested", repeated(R"({"a":)", 100000),
         "syntax error", QJsonParseError::DeepNesting},
        {"100,000 opening braces end the object unterminated", QByteArray(100000, '{'),
         "syntax error", QJsonParseError::UnterminatedObject},
        {"Data nested 1,000 deep is echoed whole",
         R"({"uuid":"u","type":"echo","data":)" + QByteArray(1000, '[') + QByteArray(1000, ']') +
             "}",
         "echo", QJsonParseError::NoError, u},

        // Lone surrogates
        {"A lone high surrogate escape in the uuid travels back unchanged",
         bytes(R"({"uuid":"\ud800","type":"echo","data":1})"), "echo", QJsonParseError::NoError,
         QString(QChar(0xd800))},
        {"A lone low surrogate escape between letters in the uuid travels back unchanged",
         bytes(R"({"uuid":"a\udc00b","type":"echo","data":1})"), "echo", QJsonParseError::NoError,
         QStringLiteral("a") + QChar(0xdc00) + QStringLiteral("b")},
        {"A lone surrogate escape as the type is a type nobody serves",
         bytes(R"({"uuid":"u","type":"\udc00","data":1})"), invalidType, QJsonParseError::NoError,
         u},
        {"A lone surrogate escape in the data is echoed",
         bytes(R"({"uuid":"u","type":"echo","data":["\ud800x"]})"), "echo",
         QJsonParseError::NoError, u},
        {"Surrogate bytes in the UTF-8 become replacement characters",
         bytes("{\"uuid\":\"\xed\xa0\x80\",\"type\":\"echo\",\"data\":1}"), "echo",
         QJsonParseError::NoError, QString(3, QChar(0xfffd))},

        // Embedded NUL characters
        {"An escaped NUL inside the uuid travels back unchanged",
         bytes(R"({"uuid":"a\u0000b","type":"echo","data":0})"), "echo", QJsonParseError::NoError,
         QStringLiteral("a") + QChar(0) + QStringLiteral("b")},
        {"A raw NUL inside the uuid travels back unchanged",
         bytes("{\"uuid\":\"a\0b\",\"type\":\"echo\",\"data\":0}"), "echo",
         QJsonParseError::NoError, QStringLiteral("a") + QChar(0) + QStringLiteral("b")},
        {"An escaped NUL as the whole type is a type nobody serves",
         bytes(R"({"uuid":"u","type":"\u0000","data":0})"), invalidType, QJsonParseError::NoError,
         u},
        {"An escaped NUL as the whole uuid is still a uuid", bytes(R"({"uuid":"\u0000","data":0})"),
         noType, QJsonParseError::NoError, QString(QChar(0))},
        {"A raw NUL after the object is garbage at the end",
         bytes("{\"uuid\":\"u\",\"type\":\"echo\",\"data\":0}\0"), "syntax error",
         QJsonParseError::GarbageAtEnd},
        {"A raw NUL before the object is an illegal value",
         bytes("\0{\"uuid\":\"u\",\"type\":\"echo\",\"data\":0}"), "syntax error",
         QJsonParseError::IllegalValue},
        {"A raw NUL between members leaves the object unterminated",
         bytes("{\"uuid\":\"u\",\0\"type\":\"echo\"}"), "syntax error",
         QJsonParseError::UnterminatedObject},

        // Numbers
        {"An operand beyond double range is an illegal number",
         bytes(R"({"uuid":"u","type":"add","data":{"a":1e400,"b":0}})"), "syntax error",
         QJsonParseError::IllegalNumber},
        {"A typeId below minus double range is an illegal number",
         bytes(R"({"uuid":"u","type":"echo","typeId":-1e400,"data":0})"), "syntax error",
         QJsonParseError::IllegalNumber},
        {"A typeId too small for a double is an illegal number",
         bytes(R"({"uuid":"u","type":"echo","typeId":1e-400,"data":0})"), "syntax error",
         QJsonParseError::IllegalNumber},
        {"A typeId just beyond 32 bits is read as 0",
         bytes(R"({"uuid":"u","type":"echo","typeId":2147483648,"data":0})"), "echo",
         QJsonParseError::NoError, u, 0},
        {"A typeId at the 32-bit minimum travels back",
         bytes(R"({"uuid":"u","type":"echo","typeId":-2147483648,"data":0})"), "echo",
         QJsonParseError::NoError, u, -2147483647 - 1},
        {"A typeId with 30 digits is read as 0",
         bytes(R"({"uuid":"u","type":"echo","typeId":123456789012345678901234567890,"data":0})"),
         "echo", QJsonParseError::NoError, u, 0},
        {"An operand of 30 digits is invalid data",
         bytes(R"({"uuid":"u","type":"add","data":{"a":123456789012345678901234567890,"b":1}})"),
         invalidData, QJsonParseError::NoError, u},
        {"An operand beyond 64 bits is invalid data",
         bytes(R"({"uuid":"u","type":"add","data":{"a":9223372036854775808,"b":1}})"), invalidData,
         QJsonParseError::NoError, u},
        {"Operands at the 32-bit maximum add without overflow",
         bytes(R"({"uuid":"u","type":"add","typeId":5,"data":{"a":2147483647,"b":2147483647}})"),
         "add", QJsonParseError::NoError, u, 5},
        {"Operands at the 32-bit minimum add without overflow",
         bytes(R"({"uuid":"u","type":"add","data":{"a":-2147483648,"b":-2147483648}})"), "add",
         QJsonParseError::NoError, u},

        // Duplicate keys: Qt keeps the last value of a member
        {"Of two uuids the last one counts",
         bytes(R"({"uuid":"first","type":"echo","uuid":"second","data":1})"), "echo",
         QJsonParseError::NoError, QStringLiteral("second")},
        {"A type repeated as an empty string counts as no type",
         bytes(R"({"uuid":"u","type":"echo","type":"","data":1})"), noType,
         QJsonParseError::NoError, u},
        {"A uuid repeated as a number counts as no uuid",
         bytes(R"({"uuid":"u","uuid":1,"type":"echo","data":1})"), withoutUuid},
        {"Of two data members the last one decides",
         bytes(R"({"uuid":"u","type":"add","data":{"a":1,"b":2},"data":{"a":1}})"), invalidData,
         QJsonParseError::NoError, u},

        // A uuid of every JSON type: only a non-empty string is a uuid
        {"A uuid that is absent", bytes(R"({"type":"echo","data":1})"), withoutUuid},
        {"A uuid that is null", withUuid("null"), withoutUuid},
        {"A uuid that is true", withUuid("true"), withoutUuid},
        {"A uuid that is false", withUuid("false"), withoutUuid},
        {"A uuid that is the number 0", withUuid("0"), withoutUuid},
        {"A uuid that is the number -1.5e3", withUuid("-1.5e3"), withoutUuid},
        {"A uuid that is the empty string", withUuid(R"("")"), withoutUuid},
        {"A uuid that is an empty array", withUuid("[]"), withoutUuid},
        {"A uuid that is an array of a string", withUuid(R"(["u"])"), withoutUuid},
        {"A uuid that is an empty object", withUuid("{}"), withoutUuid},
        {"A uuid that is an object holding a uuid", withUuid(R"({"uuid":"u"})"), withoutUuid},
        {"A uuid that is a string", withUuid(R"("u")"), "echo", QJsonParseError::NoError, u},

        // A type of every JSON type: only a non-empty string is a type
        {"A type that is absent", bytes(R"({"uuid":"u","data":1})"), noType,
         QJsonParseError::NoError, u},
        {"A type that is null", withType("null"), noType, QJsonParseError::NoError, u},
        {"A type that is true", withType("true"), noType, QJsonParseError::NoError, u},
        {"A type that is false", withType("false"), noType, QJsonParseError::NoError, u},
        {"A type that is the number 7", withType("7"), noType, QJsonParseError::NoError, u},
        {"A type that is the empty string", withType(R"("")"), noType, QJsonParseError::NoError, u},
        {"A type that is an array of the type", withType(R"(["echo"])"), noType,
         QJsonParseError::NoError, u},
        {"A type that is an object", withType(R"({"echo":1})"), noType, QJsonParseError::NoError,
         u},
        {"A type that is a string nobody serves", withType(R"("Echo")"), invalidType,
         QJsonParseError::NoError, u},
        {"A type that is a string", withType(R"("echo")"), "echo", QJsonParseError::NoError, u},

        // Not an object at the top
        {"An empty text is an illegal value", QByteArray(), "syntax error",
         QJsonParseError::IllegalValue},
        {"A top-level string is an illegal value", bytes(R"("u")"), "syntax error",
         QJsonParseError::IllegalValue},
        {"A top-level array of a whole message reads as an empty object",
         bytes(R"([{"uuid":"u","type":"echo","data":1}])"), withoutUuid},
        {"Line breaks and tabs between the members are whitespace",
         bytes("{\n\t\"type\":\"echo\",\r\n\"data\":1}"), withoutUuid},
        // Qt's reader lets raw control characters stand inside strings; the records carry
        // them raw and the log line must not.
        {"A raw line break inside the uuid travels back unchanged",
         bytes("{\"uuid\":\"a\nb\",\"type\":\"nobody\"}"), invalidType, QJsonParseError::NoError,
         QStringLiteral("a\nb")},
        {"A raw terminal escape inside the type of a message without uuid",
         bytes("{\"type\":\"\x1b[2J\x07\",\"data\":1}"), withoutUuid},
        {"Bytes that are not UTF-8 outside strings are an illegal value", bytes("\xff\xfe{}"),
         "syntax error", QJsonParseError::IllegalValue},
    };
}

QJsonObject replyObject(const Answer& answer)
{
    return QJsonDocument::fromJson(answer.replies.front().toUtf8()).object();
}

// Runs each row on its own and checks it in two layers: first the rules that hold for any input,
// then the row's own expectations. What is compared last depends on the kind of answer, because
// served messages, rejections and syntax errors leave different traces in replies and log.
TEST(BadInputRoad, EachRowGetsItsOneAnswer)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A new logger for each row, so the counts below do not include a record of an earlier
        // row.
        RecordingLogger logger;
        const Answer answer = Road::travel(row.input, logger);
        EXPECT_EQ(Road::violation(row.input, answer, logger.records()), "");
        // An assertion, not an expectation: the branches below choose by row.answer and would look
        // in the wrong place if the answer were of another kind. A failure here ends the test, so
        // later rows are not run.
        ASSERT_EQ(Road::label(answer), row.answer);
        EXPECT_EQ(answer.parseError.error, row.parseError);
        for (const Road::Record& record : logger.records()) {
            EXPECT_EQ(Road::logLineViolation(record.text, HBX::HBXQtLogger::DefaultMaxRecordBytes),
                      "");
            // The same rules with a limit of 64 bytes, so that records longer than that are
            // checked as cut lines too.
            EXPECT_EQ(Road::logLineViolation(record.text, 64), "");
        }
        // Without a reply there must be no record either. The loop has to go on here, since
        // replyObject() needs a reply.
        if (answer.replies.empty()) {
            EXPECT_TRUE(logger.records().empty());
            continue;
        }
        const QJsonObject reply = replyObject(answer);
        if (row.answer == "echo" || row.answer == "add") {
            // A served message has the client's uuid and typeId at the top level of the reply. For
            // a typeId of 5 that is 5; a missing one or one beyond 32 bits is expected as 0.
            EXPECT_EQ(reply.value(QStringLiteral("uuid")).toString(), row.uuid);
            EXPECT_EQ(reply.value(QStringLiteral("typeId")).toInt(), row.typeId);
            EXPECT_TRUE(logger.records().empty());
        } else {
            // In a rejection the top-level uuid is the reply's own, so the client's is looked up
            // inside data. It is the empty string where the message had no usable uuid.
            EXPECT_EQ(reply.value(QStringLiteral("data"))
                          .toObject()
                          .value(QStringLiteral("uuid"))
                          .toString(),
                      row.uuid);
            EXPECT_EQ(logger.records().size(), 1u);
        }
    }
}

TEST(BadInputRoad, AddAnswersWithTheSumBeyond32Bits)
{
    // 2147483647 + 2147483647 = 4294967294, which a signed 32-bit sum cannot hold. The whole text
    // is compared here, sum included, while the table test itself reads only uuid and typeId from
    // such a reply. The typeId is 0 as the message sends none.
    const QByteArray input =
        bytes(R"({"uuid":"u","type":"add","data":{"a":2147483647,"b":2147483647}})");
    RecordingLogger logger;
    const Answer answer = Road::travel(input, logger);
    ASSERT_EQ(answer.replies.size(), 1u);
    EXPECT_EQ(answer.replies.front(),
              QStringLiteral(R"({"data":{"sum":4294967294},"type":"add","typeId":0,"uuid":"u"})"));
}

// The checks the fuzz target relies on must catch a malformed answer; a check that accepts
// everything would make every fuzz run pass.
TEST(RoadChecks, RejectMalformedReplies)
{
    // The two good parts of an error reply. Rows put them together and spoil one thing at a time,
    // so a malformed row that is accepted points to the one rule that is not enforced. Where the
    // spoilt member lies inside data, the row writes that part itself.
    const QString errorData =
        QStringLiteral(R"("data":{"errorClass":1,"errorMessage":"Invalid type","uuid":"u"})");
    const QString errorUuid = QStringLiteral(R"("uuid":"{0f8fad5b-d9cb-469f-a165-70867728950e}")");
    const struct
    {
        const char* name;
        QString reply;
        bool wellFormed;
    } cases[] = {
        {"an echo reply", QStringLiteral(R"({"data":1,"type":"echo","typeId":0,"uuid":"u"})"),
         true},
        {"an error reply",
         QStringLiteral("{") + errorData + QStringLiteral(R"(,"type":"error","typeId":-1,)") +
             errorUuid + QStringLiteral("}"),
         true},
        {"not JSON", QStringLiteral(R"({"type":"echo")"), false},
        {"an array", QStringLiteral(R"([{"type":"echo","typeId":0}])"), false},
        {"spaces between members", QStringLiteral(R"({"type":"echo", "typeId":0})"), false},
        {"members out of order", QStringLiteral(R"({"typeId":0,"type":"echo"})"), false},
        {"no type", QStringLiteral(R"({"typeId":0})"), false},
        {"a type that is a number", QStringLiteral(R"({"type":1,"typeId":0})"), false},
        {"no typeId", QStringLiteral(R"({"type":"echo"})"), false},
        {"a typeId with a fraction", QStringLiteral(R"({"type":"echo","typeId":1.5})"), false},
        {"a typeId that is a string", QStringLiteral(R"({"type":"echo","typeId":"1"})"), false},
        {"an empty uuid", QStringLiteral(R"({"type":"echo","typeId":0,"uuid":""})"), false},
        {"an error reply with a member more",
         QStringLiteral("{") + errorData +
             QStringLiteral(R"(,"extra":1,"type":"error","typeId":-1,)") + errorUuid +
             QStringLiteral("}"),
         false},
        {"an error reply without its uuid",
         QStringLiteral("{") + errorData + QStringLiteral(R"(,"type":"error","typeId":-1})"),
         false},
        {"an error reply with typeId 1",
         QStringLiteral("{") + errorData + QStringLiteral(R"(,"type":"error","typeId":1,)") +
             errorUuid + QStringLiteral("}"),
         false},
        {"an error reply whose uuid has no braces",
         QStringLiteral("{") + errorData +
             QStringLiteral(
                 R"(,"type":"error","typeId":-1,"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e"})"),
         false},
        {"an error reply whose data lacks errorClass",
         QStringLiteral(R"({"data":{"errorMessage":"x","uuid":"u"},"type":"error","typeId":-1,)") +
             errorUuid + QStringLiteral("}"),
         false},
        {"an error reply whose data has a member more",
         QStringLiteral(
             R"({"data":{"errorClass":1,"errorMessage":"x","more":0,"uuid":"u"},"type":"error","typeId":-1,)") +
             errorUuid + QStringLiteral("}"),
         false},
        {"an error reply whose errorClass is a string",
         QStringLiteral(
             R"({"data":{"errorClass":"1","errorMessage":"x","uuid":"u"},"type":"error","typeId":-1,)") +
             errorUuid + QStringLiteral("}"),
         false},
        {"an error reply whose data uuid is null",
         QStringLiteral(
             R"({"data":{"errorClass":1,"errorMessage":"x","uuid":null},"type":"error","typeId":-1,)") +
             errorUuid + QStringLiteral("}"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares in both directions. The two well-formed rows matter as much as the others:
        // without them a check that rejects everything would pass. The streamed text is empty when
        // a malformed reply was accepted.
        EXPECT_EQ(Road::replyViolation(c.reply).empty(), c.wellFormed)
            << Road::replyViolation(c.reply);
    }
}

// Takes one real, correct rejection and damages copies of it, or pairs it with an input that calls
// for another answer. Each pairing has to be reported.
TEST(RoadChecks, RejectAnswersThatDifferFromWhatTheInputCallsFor)
{
    const QByteArray echo = bytes(R"({"uuid":"u","type":"echo","data":1})");
    const QByteArray noUuid = bytes(R"({"type":"echo","data":1})");
    RecordingLogger logger;
    const Answer rejected = Road::travel(noUuid, logger);
    // The undamaged answer must pass first; otherwise the violations expected below would prove
    // nothing. It also has to have left a record, as the next line takes the first one.
    ASSERT_EQ(Road::violation(noUuid, rejected, logger.records()), "");
    Road::Record shortened = logger.records().front();
    // Works on a copy, so the logger's own record stays whole for the other rows. A check that
    // only compares the start of the text would miss one lost byte.
    shortened.text.pop_back();
    Answer twice = rejected;
    twice.replies.push_back(rejected.replies.front());
    Answer unanswered = rejected;
    unanswered.replies.clear();
    Answer parseFailure = rejected;
    // The reply stays in place while the error code now says that the text did not parse, although
    // Qt reads noUuid without an error.
    parseFailure.parseError.error = QJsonParseError::IllegalValue;

    const struct
    {
        const char* name;
        QByteArray input;
        Answer answer;
        std::vector<Road::Record> records;
    } cases[] = {
        {"an error reply to a message that is served", echo, rejected, logger.records()},
        {"a rejection without its record", noUuid, rejected, {}},
        {"a rejection with its record twice",
         noUuid,
         rejected,
         {logger.records().front(), logger.records().front()}},
        {"a record that lost its last byte", noUuid, rejected, {shortened}},
        {"two replies", noUuid, twice, logger.records()},
        {"no reply", noUuid, unanswered, logger.records()},
        {"a syntax error for text Qt reads", noUuid, parseFailure, logger.records()},
        {"a reply to text that is not JSON", bytes("{"), rejected, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(Road::violation(c.input, c.answer, c.records), "");
    }
}

TEST(BadInputRoad, ATenMebibyteTextWithoutUuidIsRecordedWholeAndItsLogLineIsCut)
{
    // 10 * 1024 * 1024 = 10,485,760 letters; with the 23 bytes before them and the 2 after, the
    // input has 10,485,785 bytes. There is no uuid in it, so the message is rejected and the
    // record has to hold the whole text.
    constexpr int payload = 10 * 1024 * 1024;
    const QByteArray input = R"({"type":"echo","data":")" + QByteArray(payload, 'x') + R"("})";
    // Built from the reason and the input, before either run, and then used for both: in full for
    // the recording logger and as a prefix for the library's line.
    const std::string record =
        Road::expectedRecordText(QString::fromStdString(withoutUuid), QString::fromUtf8(input));

    // The record reaches the logger whole.
    RecordingLogger recording;
    const Answer answer = Road::travel(input, recording);
    EXPECT_EQ(Road::label(answer), withoutUuid);
    ASSERT_EQ(recording.records().size(), 1u);
    EXPECT_EQ(recording.records().front().text.size(), record.size());
    // Not EXPECT_EQ, which would print both texts of more than 10 MiB on a failure. The sizes are
    // compared first to give a readable hint.
    EXPECT_TRUE(recording.records().front().text == record);

    // The logging library's line keeps the first bytes and says how many it left out.
    HBX::IHBXLogger& qtLogger = KemWebSocket::getLogger("robustness");
    // Logging rules from the environment can switch this category's warnings off. No message would
    // then arrive, so the test stops here with the reason.
    ASSERT_TRUE(qtLogger.isWarningEnabled()) << "QT_LOGGING_RULES turns the warnings off";
    TestSupport::QtMessages captured;
    const Answer logged = Road::travel(input, qtLogger);
    EXPECT_EQ(Road::label(logged), withoutUuid);
    ASSERT_EQ(captured.messages.size(), 1u);
    const TestSupport::QtMessage& line = captured.messages.front();
    EXPECT_EQ(line.type, QtWarningMsg);
    EXPECT_EQ(line.category, "Kem.WebSocket.robustness");
    const std::size_t kept = HBX::HBXQtLogger::DefaultMaxRecordBytes;
    // substr() counts bytes, and so does the number in the suffix: a limit of 1,000 and a record
    // of 1,250 bytes would give " [250 bytes left out]". Both sizes are unsigned, so the record
    // has to be longer than the limit or the difference would wrap.
    const QString expected = QString::fromStdString(record.substr(0, kept)) +
                             QStringLiteral(" [%1 bytes left out]").arg(record.size() - kept);
    EXPECT_EQ(line.text, expected);
}

} // namespace

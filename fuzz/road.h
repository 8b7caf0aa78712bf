// The whole road of one incoming text, shared by the fuzz target, its corpus replay and the
// bad-input tests: bytes, QString::fromUtf8, a small concrete factory, process(), and the checks
// that every answer must pass. Nothing here is shared between threads.
#pragma once

#include <KemWebSocket/client_message_factory.h>

#include <HBXLogger/IHBXLogger.h>

#include <QByteArray>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <string>
#include <vector>

namespace Road {

/// One warning record as it reached the logger.
struct Record
{
    HBX::LogLevel level;
    std::string text;
    std::string file;
    int line;
    std::string function;
};

/// A logger with warnings on that keeps every record it is given.
class RecordingLogger : public HBX::IHBXLogger
{
public:
    /// Every name gives this logger.
    HBX::IHBXLogger& getChildLogger(const std::string& name) override;
    bool isWarningEnabled() const override { return true; }
    void log(HBX::LogLevel level, const std::string& text, const char* file, int line,
             const char* function) noexcept override;
    /// Spacing stays on: the checks expect every item followed by one space.
    bool isSpacingDisabled() const override { return false; }

    const std::vector<Record>& records() const { return m_records; }

private:
    std::vector<Record> m_records;
};

/// A factory with two message kinds of its own:
/// - "echo": any data that is present; answers with a reply of type "echo" carrying the
///   message's typeId, uuid and data unchanged;
/// - "add": data must be an object whose "a" and "b" are 32-bit integers; answers with a reply
///   of type "add" whose data is {"sum": a + b}.
/// Text that is not JSON gives no message at all; lastParseError() tells why.
class RoadFactory : public KemWebSocket::AbstractClientMessageFactory
{
public:
    using AbstractClientMessageFactory::AbstractClientMessageFactory;

    KemWebSocket::AbstractClientMessage* createMessage(KemWebSocket::ReplyHandler* client,
                                                       const QString& message) override;

    const QJsonParseError& lastParseError() const { return m_lastParseError; }

private:
    QJsonParseError m_lastParseError{};
};

/// What the road answered to one input.
struct Answer
{
    QJsonParseError parseError{}; ///< error != NoError: the factory made no message
    std::vector<QString> replies; ///< toJsonString() of each reply, in the order sent
};

/// Runs \a bytes through the road: QString::fromUtf8, a fresh RoadFactory writing to
/// \a logger, createMessage(), process() when a message was made.
Answer travel(const QByteArray& bytes, HBX::IHBXLogger& logger);

/// What the road owes an input, worked out from Qt's JSON reader alone.
struct Expected
{
    enum class Kind
    {
        SyntaxError,
        Rejected,
        Echo,
        Add,
    };
    Kind kind = Kind::SyntaxError;
    QJsonParseError::ParseError parseError = QJsonParseError::NoError;
    QString reason;     ///< Rejected: the "errorMessage" of the error reply
    QString clientUuid; ///< Rejected: the "uuid" inside its "data"; Echo, Add: the reply's uuid
    int typeId = 0;     ///< Echo, Add: the typeId the reply carries back
    QJsonValue data;    ///< Echo: the data sent back; Add: the sum
};

Expected expectedAnswer(const QByteArray& bytes);

/// Empty when \a answer and \a records are exactly what \a bytes calls for and every reply has
/// the reply envelope (an error reply exactly the standard shape); otherwise what is wrong.
/// \a records are the records the road wrote, with spacing on.
std::string violation(const QByteArray& bytes, const Answer& answer,
                      const std::vector<Record>& records);

/// Empty when \a reply is a JSON object with the reply envelope and, when its type is "error",
/// exactly the members and values of the standard error reply; otherwise what is wrong.
std::string replyViolation(const QString& reply);

/// Empty when HBXQtLogger's formatting of the record \a text is a safe log line: no control
/// character left, the same as the uncut line when it fits in \a maxBytes, and otherwise a start
/// of the uncut line of at most \a maxBytes bytes followed by the marker of what was left out.
std::string logLineViolation(const std::string& text, std::size_t maxBytes);

/// A short name of the answer for counting: "syntax error", "echo", "add", or the reason of
/// the error reply; "malformed" for anything else.
std::string label(const Answer& answer);

/// The text of the warning record that rejects \a message for \a reason, with spacing on.
std::string expectedRecordText(const QString& reason, const QString& message);

} // namespace Road

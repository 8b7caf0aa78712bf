// The work each benchmark case measures, written twice: through the message layer (the road)
// and directly on QJsonDocument, QJsonObject and QUuid (the floor), plus the small concrete
// factory, handler and logger the road needs. Shared by the benchmarks, the allocation counts
// and tests/counted_costs_test.cpp, so all of them measure the same code. Nothing here is
// thread-safe; each user keeps its own objects.
#pragma once

#include <KemWebSocket/client_message.h>
#include <KemWebSocket/client_message_factory.h>
#include <KemWebSocket/reply_message.h>

#include <HBXLogger/IHBXLogger.h>

#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <string>
#include <vector>

namespace KemBench {

/// The reply of an echo message: the reply envelope plus the message's "data" unchanged.
class EchoReply : public KemWebSocket::ReplyMessage
{
public:
    EchoReply(const QString& type, int typeId, const QString& uuid, const QJsonValue& data);
};

/// The "echo" kind: valid when its data is a JSON object; process() answers with an EchoReply.
class EchoMessage : public KemWebSocket::AbstractClientMessage
{
public:
    using AbstractClientMessage::AbstractClientMessage;
    void process() override;
    bool hasValidData() const override;
};

/// A concrete factory with the one kind "echo", built from the base's steps in their order.
/// Text that is not JSON is answered by an InvalidMessage with the reason "Message is not JSON".
class EchoFactory : public KemWebSocket::AbstractClientMessageFactory
{
public:
    using AbstractClientMessageFactory::AbstractClientMessageFactory;
    // Opened up for tests/counted_costs_test.cpp, which counts each check on its own.
    using AbstractClientMessageFactory::checkAttributes;
    using AbstractClientMessageFactory::checkResult;

    KemWebSocket::AbstractClientMessage* createMessage(KemWebSocket::ReplyHandler* client,
                                                       const QString& message) override;
};

/// Keeps the text of the last reply it was handed and deletes the reply.
class TextReplyHandler : public KemWebSocket::ReplyHandler
{
public:
    void handleReply(KemWebSocket::ReplyMessage* message) override;
    /// The last reply's text, moved out.
    QString takeText();

private:
    QString m_text;
};

/// The library's road for one incoming text: createMessage(), process(), and the reply's
/// toJsonString(), which is returned.
class Road
{
public:
    explicit Road(HBX::IHBXLogger& logger);
    QString handle(const QString& text);

    EchoFactory factory;
    TextReplyHandler handler;
};

/// The same work without the library: parse, read the four members, the same checks in the
/// same order, build the reply (echo or error) and serialise it compactly.
QString floorHandle(const QString& text);

/// floorHandle() plus, for a rejection, the same warning record the road writes, built
/// directly and handed to \a logger's log() when the logger has warnings on.
QString floorHandleLogged(const QString& text, HBX::IHBXLogger& logger);

/// Road: an ErrorMessage built and turned into text.
QString roadErrorReply(const QString& clientUuid, const QString& reason);
/// Floor: the same error reply from QUuid and QJsonObject, serialised compactly.
QString floorErrorReply(const QString& clientUuid, const QString& reason);

/// Road: KemWebSocket::getLogger(\a name).
HBX::IHBXLogger& roadGetLogger(const char* name);
/// Floor: the same one-allocation name building, then the root's getChildLogger().
HBX::IHBXLogger& floorGetLogger(const char* name);
/// The root's getChildLogger() for a name built beforehand: the lookup alone.
HBX::IHBXLogger& bareLookup(const std::string& fullName);

/// Road: one warning statement of the factory's form, streaming \a text. Defined in a source
/// of its own that sees no logger class, so the compiler cannot guess the logger's type.
void roadWarningStatement(HBX::IHBXLogger& logger, const QString& text);
/// Floor: one virtual call, the level test alone; defined beside roadWarningStatement().
void floorLevelTest(HBX::IHBXLogger& logger);

/// Message texts. Each is compact JSON whose "data" is an object of item records serialised
/// to about \a dataBytes bytes (at least one item).
QString validMessage(std::size_t dataBytes);
QString messageWithoutUuid();
QString messageWithoutType();
QString messageOfUnknownType();
QString messageWithInvalidData(); // "data" is an array, where echo wants an object
/// The uuid those messages carry.
const QString& clientUuid();

/// One incoming text of the allocation counts and of the tests that floors answer as roads do.
struct MessageCase
{
    std::string name;
    QString text;
    bool rejected; // answered with an error reply
};
/// The valid messages of 100 B to 1 MiB, the four rejections, and a text that is not JSON.
std::vector<MessageCase> messageCases();

/// The UTF-8 length of \a text.
std::size_t utf8Length(const QString& text);

} // namespace KemBench

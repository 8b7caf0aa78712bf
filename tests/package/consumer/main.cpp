// Serves one message through a factory of its own and prints the reply.
#include <KemWebSocket/client_message_factory.h>
#include <KemWebSocket/logger.h>

#include <cstdio>
#include <memory>

namespace {

class PrintingHandler : public KemWebSocket::ReplyHandler
{
public:
    void handleReply(KemWebSocket::ReplyMessage* message) override
    {
        // The handler owns the reply it is handed: the smart pointer deletes it once the line is
        // printed.
        const std::unique_ptr<KemWebSocket::ReplyMessage> reply(message);
        std::printf("%s\n", reply->toJsonString().toUtf8().constData());
    }
};

class Factory : public KemWebSocket::AbstractClientMessageFactory
{
public:
    using AbstractClientMessageFactory::AbstractClientMessageFactory;
    KemWebSocket::AbstractClientMessage* createMessage(KemWebSocket::ReplyHandler* client,
                                                       const QString& message) override
    {
        // The text is parsed before its attributes are checked; a message that fails the check is
        // answered by the object returned there, not by checkResult().
        parseMessage(message);
        if (KemWebSocket::AbstractClientMessage* invalid = checkAttributes(client, message)) {
            return invalid;
        }
        // The factory builds no message kind of its own, so the result it hands over is null
        // whatever the type is.
        return checkResult(client, message, nullptr);
    }
};

} // namespace

int main()
{
    PrintingHandler handler;
    Factory factory(KemWebSocket::getLogger("Consumer"));
    // The handler is declared first and so outlives the message.
    const std::unique_ptr<KemWebSocket::AbstractClientMessage> message(
        factory.createMessage(&handler, QStringLiteral("{\"uuid\":\"c-1\",\"type\":\"none\"}")));
    message->process();
    return 0;
}

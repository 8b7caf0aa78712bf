/*
 * Runs one incoming text from parsing to reply, and turns whatever is thrown on the way into a log
 * record and a generic error reply.
 */
#include "message_road.h"

#include <exception>
#include <memory>

namespace ExampleServer {

using namespace KemWebSocket;

namespace {

// Called from the handlers in serveText(). The catch-all covers the logging as well as the reply,
// so a second failure ends here.
void answerInternalError(ServerMessageFactory& factory, ReplyHandler& client,
                         HBX::IHBXLogger& logger, const char* what) noexcept
{
    try {
        HBX::LogStreamHelper(logger, HBX::LogLevel::Error, __FILE__, __LINE__, __PRETTY_FUNCTION__)
            << "Processing a message failed:" << what;
        client.handleReply(new ErrorMessage(ErrorMessage::ErrorData{
            InternalError, factory.currentUuid(), QStringLiteral("Internal error")}));
    } catch (...) {
        // Out of memory, or the connection is gone: nobody is left to answer.
    }
}

} // namespace

void serveText(ServerMessageFactory& factory, ReplyHandler& client, const QString& text,
               HBX::IHBXLogger& logger)
{
    try {
        // Unwinding deletes the message before a handler below runs, so the error reply takes its
        // uuid from the factory.
        const std::unique_ptr<AbstractClientMessage> message(factory.createMessage(&client, text));
        message->process();
    } catch (const std::exception& e) {
        answerInternalError(factory, client, logger, e.what());
    } catch (...) {
        answerInternalError(factory, client, logger, "an exception of unknown type");
    }
}

} // namespace ExampleServer

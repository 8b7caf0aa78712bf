// A reply handler that takes ownership of every reply it is handed and keeps them in order, for
// tests that look at what a message or a factory answered.
#pragma once

#include <KemWebSocket/client_message.h>
#include <KemWebSocket/reply_message.h>

#include <memory>
#include <vector>

namespace TestSupport {

class CollectingHandler : public KemWebSocket::ReplyHandler
{
public:
    void handleReply(KemWebSocket::ReplyMessage* message) override
    {
        replies.emplace_back(message);
    }
    std::vector<std::unique_ptr<KemWebSocket::ReplyMessage>> replies;
};

} // namespace TestSupport

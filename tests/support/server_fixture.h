// A test fixture with one server host in-process on a free port, shut down and waited for after
// each test, for the tests that drive it with clients on the test's own thread.
#pragma once

#include "raw_client.h"

#include <KemWebSocketServer/server.h>

#include <gtest/gtest.h>

#include <memory>

namespace KemWebSocketTest {

class ServerFixture : public ::testing::Test
{
protected:
    /// Starts the server with \a options on a free port of 127.0.0.1.
    void startServer(KemWebSocket::ServerOptions options, KemWebSocket::FactoryMaker maker)
    {
        options.port = 0;
        server = std::make_unique<KemWebSocket::Server>(options, std::move(maker));
        QString error;
        ASSERT_TRUE(server->listen(&error)) << error.toStdString();
    }

    void TearDown() override
    {
        if (!server) {
            return;
        }
        bool finished = false;
        QObject::connect(server.get(), &KemWebSocket::Server::shutdownFinished,
                         [&finished] { finished = true; });
        server->shutdown();
        EXPECT_TRUE(runUntil([&] { return finished; }));
        server.reset();
    }

    quint16 port() const { return static_cast<quint16>(server->url().port()); }

    std::unique_ptr<KemWebSocket::Server> server;
};

} // namespace KemWebSocketTest

// A Qt WebSocket client on the test's thread that sends requests and keeps every message it
// receives, for the tests of topics.
#pragma once

#include "raw_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <vector>

namespace KemWebSocketTest {

// A Qt WebSocket client on the test's thread that keeps what it receives.
struct JsonClient
{
    explicit JsonClient(const QUrl& url)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            received.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        socket.open(url);
        EXPECT_TRUE(runUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }));
    }
    void ask(const QString& type, const QJsonObject& data)
    {
        const std::size_t before = received.size();
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("type"), type},
                                      {QStringLiteral("uuid"), QStringLiteral("u")},
                                      {QStringLiteral("data"), data}})
                .toJson(QJsonDocument::Compact)));
        EXPECT_TRUE(runUntil([&] { return received.size() > before; }));
    }
    std::vector<QJsonObject> pushes() const
    {
        std::vector<QJsonObject> only;
        for (const QJsonObject& message : received) {
            if (message.value(QStringLiteral("type")).toString() == QLatin1String("push")) {
                only.push_back(message.value(QStringLiteral("data")).toObject());
            }
        }
        return only;
    }
    QWebSocket socket;
    std::vector<QJsonObject> received;
};

} // namespace KemWebSocketTest

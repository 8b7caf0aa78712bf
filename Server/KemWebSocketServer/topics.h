/// \file
/// Topics: named groups of connections that a server publishes to. Connections subscribe on
/// their own thread (Connection::subscribe()); publishing and counting work from any thread.
#pragma once

#include <KemWebSocketServer/connection.h>
#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <KemWebSocket/reply_message.h>

#include <QJsonValue>
#include <QString>

#include <memory>

namespace KemWebSocket {

/// The server's topics. A publish serialises its reply once and hands the same text to every
/// subscriber on every serving thread. The pushes of one publishing thread to one topic reach
/// every subscriber in publish order; when the caller serialises its publishes to a topic (one
/// thread, or a mutex held around publish()), every subscriber sees them in that one order. A
/// subscriber whose client reads too slowly is handled by ServerOptions::slowClients. Owned by
/// the Server; every function is safe from any thread while the server lives.
class KEMWEBSOCKETSERVER_EXPORT Topics
{
public:
    Topics(const Topics&) = delete;
    Topics& operator=(const Topics&) = delete;
    ~Topics();

    /// Sends \a reply, as a push, to every connection subscribed to \a topic when the push
    /// reaches its thread, except the connection of \a except (the sender, say). Returns the
    /// number of subscribers the topic had when called, \a except included.
    int publish(const QString& topic, const ReplyMessage& reply,
                const ConnectionHandle& except = ConnectionHandle());

    /// publish() of a push: a reply of \a type and \a typeId without a uuid, carrying \a data.
    int publish(const QString& topic, const QString& type, int typeId, const QJsonValue& data,
                const ConnectionHandle& except = ConnectionHandle());

    /// Connections subscribed to \a topic now.
    int subscriberCount(const QString& topic) const;

    /// Topics with at least one subscriber now.
    int topicCount() const;

    /// Subscriptions of all connections to all topics now.
    qint64 subscriptionCount() const;

    struct Private;

private:
    friend struct ServerShared;
    friend class ThreadTopics;
    friend class Connection;
    KEMWEBSOCKETSERVER_NO_EXPORT Topics();

    std::unique_ptr<Private> d;
};

} // namespace KemWebSocket

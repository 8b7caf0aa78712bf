// kem-chat-server: chat rooms on the server host. Clients connect to /chat?token=T with a token
// from the --tokens file, join rooms under a name, say things to everyone in a room, read a
// room's recent history and leave; every member of a room gets the room's pushes. A room is a
// topic of the host, and the rooms a connection is in are its subscriptions.
#include <KemWebSocketServer/server.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <mutex>

using namespace KemWebSocket;
using namespace Qt::StringLiterals;

namespace {

struct Room
{
    QHash<const Connection*, QString> members; // each member's name in this room
    QJsonArray said;                           // the data of the last 20 said pushes
};

// The rooms are shared by every serving thread. Pushes are published under the mutex, so that
// every member sees a room's pushes in one order.
std::mutex g_mutex;
QHash<QString, Room> g_rooms;
QSet<QString> g_tokens; // read before the server starts

// The room of a message whose connection is in it; under g_mutex.
Room& roomOf(Connection& connection, const QJsonValue& data)
{
    if (!connection.isSubscribed(data[u"room"].toString())) {
        throw Rejection(u"Not in room"_s);
    }
    return g_rooms[data[u"room"].toString()];
}

void leaveRoom(Connection& connection, const QString& room) // under g_mutex
{
    const QString name = g_rooms[room].members.take(&connection);
    connection.unsubscribe(room);
    connection.topics().publish(room, u"left"_s, 103,
                                QJsonObject{{u"room"_s, room}, {u"name"_s, name}});
    if (g_rooms[room].members.isEmpty()) {
        g_rooms.remove(room); // an empty room goes, with its history
    }
}

Answer join(Connection& connection, const QJsonValue& data)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (connection.subscribe(room)) {
        g_rooms[room].members.insert(&connection, data[u"name"].toString());
        connection.topics().publish(room, u"joined"_s, 101,
                                    QJsonObject{{u"room"_s, room}, {u"name"_s, data[u"name"]}});
    }
    return QJsonObject{{u"room"_s, room},
                       {u"members"_s, QJsonArray::fromStringList(g_rooms[room].members.values())}};
}

Answer say(Connection& connection, const QJsonValue& data)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    Room& room = roomOf(connection, data);
    const qint64 time = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject said{{u"room"_s, data[u"room"]},
                           {u"name"_s, room.members.value(&connection)},
                           {u"text"_s, data[u"text"]},
                           {u"time"_s, time}};
    room.said.append(said);
    if (room.said.size() > 20) {
        room.said.removeFirst();
    }
    connection.topics().publish(data[u"room"].toString(), u"said"_s, 102, said);
    return QJsonObject{{u"room"_s, data[u"room"]}, {u"time"_s, time}};
}

// Reads the tokens, admits /chat?token=T with a known token, and lets a connection that goes
// leave its rooms, whose members hear of it.
QString configure(const ProgramOptionValues& values, ServerOptions& options)
{
    QFile file(values.value(u"tokens"_s));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return u"--tokens FILE is needed: %1"_s.arg(file.errorString());
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty() && !line.trimmed().startsWith('#')) {
            g_tokens.insert(QString::fromUtf8(line.trimmed()));
        }
    }
    options.onHandshake = [](const HandshakeRequest& request) {
        if (request.path() != "/chat"_L1) {
            request.refuse(403, "Not a chat address");
        } else if (!g_tokens.contains(request.query().queryItemValue(u"token"_s))) {
            request.refuse(401, "Unknown token");
        } else {
            request.accept();
        }
    };
    options.onDisconnected = [](Connection& connection) {
        const std::lock_guard<std::mutex> lock(g_mutex);
        for (const QString& room : connection.subscriptions()) {
            leaveRoom(connection, room);
        }
    };
    return QString();
}

} // namespace

int main(int argc, char** argv)
{
    const MessageRegistry::StringMember room{u"room"_s, 1, 64};
    const auto hasRoom = MessageRegistry::strings({room});
    MessageRegistry registry;
    registry.add(u"join"_s, 1, MessageRegistry::strings({room, {u"name"_s, 1, 64}}), join)
        .add(u"say"_s, 2, MessageRegistry::strings({room, {u"text"_s, 0, 4096}}), say)
        .add(u"history"_s, 3, hasRoom,
             [](Connection& connection, const QJsonValue& data) -> Answer {
                 const std::lock_guard<std::mutex> lock(g_mutex);
                 return QJsonObject{{u"room"_s, data[u"room"]},
                                    {u"said"_s, roomOf(connection, data).said}};
             })
        .add(u"leave"_s, 4, hasRoom, [](Connection& connection, const QJsonValue& data) -> Answer {
            const std::lock_guard<std::mutex> lock(g_mutex);
            roomOf(connection, data);
            leaveRoom(connection, data[u"room"].toString());
            return QJsonObject{{u"room"_s, data[u"room"]}};
        });
    return runServer(argc, argv, registry,
                     ServerProgram{u"Chat rooms over WebSocket."_s,
                                   {{u"tokens"_s, u"File of tokens, one per line."_s, u"FILE"_s}},
                                   configure});
}

// kem-chat-server: chat rooms on the server host. Clients connect to /chat?token=T with a token
// from the --tokens file, join rooms under a name, say things to everyone in a room, read a
// room's recent history and leave; every member of a room gets the room's pushes. A room is a
// topic of the host, and the rooms a connection is in are its subscriptions.
//
// In one process (no --redis) the rooms, their members and their history live in g_rooms, under
// a mutex, and every request is answered at once.
//
// Across processes (--redis URL) g_rooms holds this process's members, and Redis what the
// processes share: each room's members in a hash (field "PROCESS/CONNECTION", value the name) and
// its last 20 said pushes in a list; the host carries the pushes between the processes. Requests
// answer when Redis has replied, on the connection's thread. A say is in the history before it
// is pushed, and a process sends its said and left pushes in the order their commands reached
// Redis (g_outboxes, one per room). While Redis is down, join and history are refused, a say
// reaches this process's members without going into the history, and leave works. Members of a
// process that died go: the host keeps a key alive for each process, and every 2 s each process
// writes its members again (Redis may have restarted empty) and, in one Lua script per room,
// removes the members whose process has no key and pushes their left; join does the same first.
#include <KemWebSocketServer/server.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

using namespace KemWebSocket;
using namespace Qt::StringLiterals;

namespace {

struct Member
{
    QString name;
    bool announced = false; // its joined push went out, so its going is pushed too
    bool leaving = false;   // its leave waits for Redis: say, history and join are refused
};

struct Room
{
    QHash<quint64, Member> members; // by connection number: all, or with Redis this process's
    QJsonArray said;                // the data of the last 20 said pushes, without Redis
};

// The rooms are shared by every serving thread. Pushes are published under the mutex, so that
// every member in this process sees a room's pushes in one order, and so are the commands that
// write this process's members to Redis.
std::mutex g_mutex;
QHash<QString, Room> g_rooms;
QSet<QString> g_tokens; // read before the server starts
std::atomic<quint64> g_lastConnection{0};

// This process's number of the connection, given when it first needs one.
quint64 numberOf(Connection& connection)
{
    if (const auto* number = std::any_cast<quint64>(&connection.userData())) {
        return *number;
    }
    return std::any_cast<quint64>(connection.userData() = ++g_lastConnection);
}

QByteArray fieldOf(Redis& redis, quint64 number)
{
    return redis.processId() + '/' + QByteArray::number(number);
}

// The member of \a room that is connection \a number, or null; under g_mutex.
Member* find(const QString& room, quint64 number)
{
    const auto found = g_rooms.find(room);
    if (found == g_rooms.end()) {
        return nullptr;
    }
    const auto member = found->members.find(number);
    return member == found->members.end() ? nullptr : &*member;
}

// The connection's membership of \a room; under g_mutex.
Member& memberOf(Connection& connection, const QString& room)
{
    Member* member = find(room, numberOf(connection));
    if (!connection.isSubscribed(room) || !member || member->leaving) {
        throw Rejection(u"Not in room"_s);
    }
    return *member;
}

QJsonObject nameData(const QString& room, const QString& name)
{
    return QJsonObject{{u"room"_s, room}, {u"name"_s, name}};
}

// The typeId of each push: joined, said, left.
int pushTypeId(const QString& type)
{
    return type == "joined"_L1 ? 101 : type == "said"_L1 ? 102 : 103;
}

void publish(Topics& topics, const QString& room, const QString& type, const QString& name)
{
    topics.publish(room, type, pushTypeId(type), nameData(room, name));
}

// Takes the connection out of \a room and returns the member it was; under g_mutex.
Member leaveRoom(Connection& connection, const QString& room)
{
    Member member;
    const auto found = g_rooms.find(room);
    if (found != g_rooms.end()) {
        member = found->members.take(numberOf(connection));
        if (found->members.isEmpty()) {
            g_rooms.erase(found); // an empty room goes, with its history
        }
    }
    connection.unsubscribe(room);
    return member;
}

// The said and left pushes of this process in the order their commands went to Redis, each sent
// once its command has been answered and those before it have gone: every member sees a room's
// pushes in the order of its history, and a member's says before its left. Under g_mutex.
struct Push
{
    quint64 number; // the connection whose say or leave it is
    QString room;
    QString type;
    QJsonObject data;
    bool ready = false;
};
QHash<QString, std::map<quint64, Push>> g_outboxes; // by room: one room's wait holds up no other
quint64 g_lastPush = 0;

quint64 enqueue(Push push)
{
    const QString room = push.room;
    g_outboxes[room].emplace(++g_lastPush, std::move(push));
    return g_lastPush;
}

// Marks \a push of \a room answered and sends what is ready at the front of the room's outbox.
void sendReady(Topics& topics, const QString& room, quint64 push)
{
    const auto box = g_outboxes.find(room);
    if (box == g_outboxes.end()) {
        return;
    }
    if (const auto found = box->find(push); found != box->end()) {
        found->second.ready = true;
    }
    while (!box->empty() && box->begin()->second.ready) {
        const Push& first = box->begin()->second;
        topics.publish(first.room, first.type, pushTypeId(first.type), first.data);
        box->erase(box->begin());
    }
    if (box->empty()) {
        g_outboxes.erase(box);
    }
}

QJsonObject membersReply(const QString& room, const QStringList& names)
{
    return QJsonObject{{u"room"_s, room}, {u"members"_s, QJsonArray::fromStringList(names)}};
}

QJsonObject saidData(const Member& member, const QJsonValue& data, qint64 time)
{
    return QJsonObject{{u"room"_s, data[u"room"]},
                       {u"name"_s, member.name},
                       {u"text"_s, data[u"text"]},
                       {u"time"_s, time}};
}

// In one process.

Answer joinHere(Connection& connection, const QJsonValue& data)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (connection.subscribe(room)) {
        g_rooms[room].members.insert(numberOf(connection), Member{data[u"name"].toString(), true});
        publish(connection.topics(), room, u"joined"_s, data[u"name"].toString());
    }
    QStringList members;
    for (const Member& member : g_rooms.value(room).members) {
        members.append(member.name);
    }
    return membersReply(room, members);
}

Answer sayHere(Connection& connection, const QJsonValue& data)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    const qint64 time = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject said = saidData(memberOf(connection, room), data, time);
    QJsonArray& history = g_rooms[room].said;
    history.append(said);
    if (history.size() > 20) {
        history.removeFirst();
    }
    connection.topics().publish(room, u"said"_s, 102, said);
    return QJsonObject{{u"room"_s, room}, {u"time"_s, time}};
}

Answer historyHere(Connection& connection, const QJsonValue& data)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    memberOf(connection, room);
    return QJsonObject{{u"room"_s, room}, {u"said"_s, g_rooms[room].said}};
}

Answer leaveHere(Connection& connection, const QJsonValue& data)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    memberOf(connection, room);
    publish(connection.topics(), room, u"left"_s, leaveRoom(connection, room).name);
    return QJsonObject{{u"room"_s, room}};
}

// Across processes. The Lua scripts work on a room's members hash (KEYS[1]) and said list
// (KEYS[2]); ARGV[1] and ARGV[2] are what comes before and after a process id in its process key,
// ARGV[3] is this process's id, ARGV[4] the time now and ARGV[5] a process key's lifetime, in ms.
// reap() removes the members of processes without a key (never this one's), once this process's
// link has been up for a key's lifetime; drops the history of a room left empty and returns the
// names removed. A script runs whole: one process removes each.
const QByteArray g_reap = R"(
local function reap()
  local gone, all = {}, redis.call('HGETALL', KEYS[1])
  -- Only a process whose own link has been up for a key's lifetime reaps: after Redis restarted or
  -- stalled, the keys of processes that are alive may not have been renewed yet.
  local since = tonumber(redis.call('GET', ARGV[1] .. ARGV[3] .. ARGV[2]))
  if not since or tonumber(ARGV[4]) - since < tonumber(ARGV[5]) then all = {} end
  for i = 1, #all, 2 do
    local id = string.match(all[i], '^(.*)/') or ''
    if id ~= ARGV[3] and redis.call('EXISTS', ARGV[1] .. id .. ARGV[2]) == 0 then
      redis.call('HDEL', KEYS[1], all[i])
      gone[#gone + 1] = all[i + 1]
    end
  end
  if redis.call('HLEN', KEYS[1]) == 0 then redis.call('DEL', KEYS[2]) end
  return gone
end
)";
// ARGV[6], ARGV[7]: the joiner's field and name. Returns {names reaped, names of the members}.
const QByteArray g_join = R"(
local gone = reap()
redis.call('HSET', KEYS[1], ARGV[6], ARGV[7])
return {gone, redis.call('HVALS', KEYS[1])}
)";
// ARGV[6], ARGV[7], ...: field and name of each of this process's members of the room, which
// become exactly its members there. Returns the names reaped.
const QByteArray g_keep = R"(
local mine, prefix = {}, ARGV[3] .. '/'
for i = 6, #ARGV, 2 do mine[ARGV[i]] = ARGV[i + 1] end
for _, field in ipairs(redis.call('HKEYS', KEYS[1])) do
  if string.sub(field, 1, #prefix) == prefix and not mine[field] then
    redis.call('HDEL', KEYS[1], field)
  end
end
for field, name in pairs(mine) do redis.call('HSET', KEYS[1], field, name) end
return reap()
)";
// ARGV[6]: the field of a member who goes.
const QByteArray g_leave = R"(
redis.call('HDEL', KEYS[1], ARGV[6])
if redis.call('HLEN', KEYS[1]) == 0 then redis.call('DEL', KEYS[2]) end
)";
// ARGV[6]: a said push's data, in JSON.
const QByteArray g_say = R"(
redis.call('RPUSH', KEYS[2], ARGV[6])
redis.call('LTRIM', KEYS[2], -20, -1)
)";

QList<QByteArray> script(Redis& redis, const QByteArray& body, const QString& room)
{
    const QByteArray id = redis.processId();
    const QByteArray processKey = redis.processKey(id);
    const qsizetype at = processKey.lastIndexOf(id);
    return QList<QByteArray>{"EVAL", g_reap + body, "2"}
           << redis.key({u"room"_s, room, u"members"_s}) << redis.key({u"room"_s, room, u"said"_s})
           << processKey.left(at) << processKey.mid(at + id.size()) << id
           << QByteArray::number(QDateTime::currentMSecsSinceEpoch())
           << QByteArray::number(Redis::processLifetimeMs());
}

QStringList names(const RedisReply& reply)
{
    QStringList result;
    for (const RedisReply& name : reply.elements) {
        result.append(QString::fromUtf8(name.text));
    }
    return result;
}

void join(Connection& connection, const QJsonValue& data, const Responder& responder)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    const quint64 number = numberOf(connection);
    if (connection.subscribe(room)) {
        g_rooms[room].members.insert(number, Member{data[u"name"].toString()});
    }
    const Member* member = find(room, number);
    if (!member || member->leaving) {
        throw Rejection(member ? u"Leaving the room, try again"_s : u"Not in room"_s);
    }
    // A second join of the room writes the member again and answers like the first.
    Redis& redis = connection.redis();
    redis.command(script(redis, g_join, room) << fieldOf(redis, number) << member->name.toUtf8(),
                  &connection, [&connection, room, number, responder](const RedisReply& reply) {
                      const std::lock_guard<std::mutex> replyLock(g_mutex);
                      Member* joined = find(room, number);
                      if (reply.isError() || reply.elements.size() != 2) {
                          if (joined && !joined->announced && !joined->leaving) {
                              leaveRoom(connection, room); // it never was in
                          }
                          responder.answer(Answer::rejected(u"Rooms unavailable, try again"_s));
                          return;
                      }
                      for (const QString& name : names(reply.elements[0])) {
                          publish(connection.topics(), room, u"left"_s, name);
                      }
                      if (joined && !joined->leaving && !std::exchange(joined->announced, true)) {
                          publish(connection.topics(), room, u"joined"_s, joined->name);
                      }
                      responder.answer(membersReply(room, names(reply.elements[1])));
                  });
}

void say(Connection& connection, const QJsonValue& data, const Responder& responder)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    const qint64 time = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject said = saidData(memberOf(connection, room), data, time);
    Redis& redis = connection.redis();
    const quint64 push = enqueue(Push{numberOf(connection), room, u"said"_s, said});
    redis.command(script(redis, g_say, room) << QJsonDocument(said).toJson(QJsonDocument::Compact),
                  &connection, [&connection, room, time, push, responder](const RedisReply&) {
                      const std::lock_guard<std::mutex> replyLock(g_mutex);
                      sendReady(connection.topics(), room, push);
                      responder.answer(QJsonObject{{u"room"_s, room}, {u"time"_s, time}});
                  });
}

void history(Connection& connection, const QJsonValue& data, const Responder& responder)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    memberOf(connection, room);
    Redis& redis = connection.redis();
    redis.command({"LRANGE", redis.key({u"room"_s, room, u"said"_s}), "-20", "-1"}, &connection,
                  [room, responder](const RedisReply& reply) {
                      QJsonArray said;
                      for (const RedisReply& each : reply.elements) {
                          said.append(QJsonDocument::fromJson(each.text).object());
                      }
                      responder.answer(reply.isError()
                                           ? Answer::rejected(u"Rooms unavailable, try again"_s)
                                           : QJsonObject{{u"room"_s, room}, {u"said"_s, said}});
                  });
}

void leave(Connection& connection, const QJsonValue& data, const Responder& responder)
{
    const QString room = data[u"room"].toString();
    const std::lock_guard<std::mutex> lock(g_mutex);
    Member& member = memberOf(connection, room);
    member.leaving = true;
    const quint64 push =
        member.announced
            ? enqueue(Push{numberOf(connection), room, u"left"_s, nameData(room, member.name)})
            : 0;
    Redis& redis = connection.redis();
    redis.command(script(redis, g_leave, room) << fieldOf(redis, numberOf(connection)), &connection,
                  [&connection, room, push, responder](const RedisReply&) {
                      const std::lock_guard<std::mutex> replyLock(g_mutex);
                      leaveRoom(connection, room);
                      sendReady(connection.topics(), room, push);
                      responder.answer(QJsonObject{{u"room"_s, room}});
                  });
}

// A connection that goes leaves its rooms at once, and its pushes waiting for replies, which
// will not come, go as they are.
void leaveAll(Connection& connection)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    Redis& redis = connection.redis();
    const quint64 number = numberOf(connection);
    for (auto& box : g_outboxes) {
        for (auto& [id, push] : box) {
            push.ready = push.ready || push.number == number;
        }
    }
    for (const QString& room : connection.subscriptions()) {
        if (redis.isEnabled()) {
            redis.command(script(redis, g_leave, room) << fieldOf(redis, number), &connection,
                          [](const RedisReply&) {});
        }
        const Member member = leaveRoom(connection, room);
        if (member.announced && !member.leaving) { // a leaving member's left is queued
            enqueue(Push{number, room, u"left"_s, nameData(room, member.name), true});
        }
    }
    const QStringList rooms = g_outboxes.keys();
    for (const QString& room : rooms) {
        sendReady(connection.topics(), room, 0);
    }
}

// On the main thread, every processRefreshMs(): keeps this process's members in each room it
// has some in, and removes the members of dead processes and pushes their left.
void keepRooms(Server& server, QObject* context)
{
    Redis& redis = server.redis();
    const std::lock_guard<std::mutex> lock(g_mutex);
    for (auto room = g_rooms.cbegin(); room != g_rooms.cend(); ++room) {
        QList<QByteArray> command = script(redis, g_keep, room.key());
        for (auto member = room->members.cbegin(); member != room->members.cend(); ++member) {
            if (!member->leaving) {
                command << fieldOf(redis, member.key()) << member->name.toUtf8();
            }
        }
        redis.command(command, context, [&server, name = room.key()](const RedisReply& reply) {
            const std::lock_guard<std::mutex> replyLock(g_mutex);
            for (const QString& gone : names(reply)) {
                publish(server.topics(), name, u"left"_s, gone);
            }
        });
    }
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
    options.onDisconnected = leaveAll;
    return QString();
}

void started(Server& server)
{
    if (server.redis().isEnabled()) {
        auto* timer = new QTimer(&server);
        QObject::connect(timer, &QTimer::timeout, timer,
                         [&server, timer] { keepRooms(server, timer); });
        timer->start(Redis::processRefreshMs());
    }
}

} // namespace

int main(int argc, char** argv)
{
    const MessageRegistry::StringMember room{u"room"_s, 1, 64};
    const auto joins = MessageRegistry::strings({room, {u"name"_s, 1, 64}});
    const auto says = MessageRegistry::strings({room, {u"text"_s, 0, 4096}});
    const auto hasRoom = MessageRegistry::strings({room});
    auto here = std::make_shared<MessageRegistry>();
    here->add(u"join"_s, 1, joins, joinHere)
        .add(u"say"_s, 2, says, sayHere)
        .add(u"history"_s, 3, hasRoom, historyHere)
        .add(u"leave"_s, 4, hasRoom, leaveHere);
    auto shared = std::make_shared<MessageRegistry>();
    shared->addLater(u"join"_s, 1, joins, join)
        .addLater(u"say"_s, 2, says, say)
        .addLater(u"history"_s, 3, hasRoom, history)
        .addLater(u"leave"_s, 4, hasRoom, leave);
    // Each kind is served from the first table, or from the second when the server has Redis.
    MessageRegistry registry;
    for (const QString& type : here->types()) {
        registry.add(type, [here, shared, type](Connection* connection, ReplyHandler* client,
                                                const QString& uuid, const QJsonValue& data) {
            const bool inRedis = connection && connection->redis().isEnabled();
            return (*(inRedis ? shared : here)->find(type))(connection, client, uuid, data);
        });
    }
    return runServer(argc, argv, registry,
                     ServerProgram{u"Chat rooms over WebSocket."_s,
                                   {{u"tokens"_s, u"File of tokens, one per line."_s, u"FILE"_s}},
                                   configure,
                                   started});
}

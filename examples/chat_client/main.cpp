// kem-chat-client: a member of one room of kem-chat-server, in the terminal. Each line read from
// standard input is said in the room; "/history" prints the room's recent says, "/quit" leaves
// and exits (so does the end of the input). Every push of the room is printed as it comes.
// When the server goes away the client reconnects on its own and rejoins the room, and what is
// typed meanwhile waits for the connection.
//
//   kem-chat-client --url "ws://127.0.0.1:PORT/chat?token=T" --room lobby --name alice
#include <KemWebSocketClient/client.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTextStream>

#include <unistd.h>

using namespace KemWebSocket;
using namespace Qt::StringLiterals;

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

void print(const QString& line)
{
    out() << line << Qt::endl;
}

QString describe(const RequestFailure& failure)
{
    return u"%1 failed: %2"_s.arg(RequestFailure::kindName(failure.kind()), failure.errorMessage());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(u"A member of a kem-chat-server room."_s);
    parser.addHelpOption();
    parser.addOption({u"url"_s, u"The server's address, with its token."_s, u"URL"_s});
    parser.addOption({u"room"_s, u"The room to join."_s, u"ROOM"_s, u"lobby"_s});
    parser.addOption({u"name"_s, u"Your name in the room."_s, u"NAME"_s, u"guest"_s});
    parser.process(app);
    if (!parser.isSet(u"url"_s)) {
        parser.showHelp(2);
    }
    const QString room = parser.value(u"room"_s);
    const QString name = parser.value(u"name"_s);

    Client client(QUrl(parser.value(u"url"_s)));

    // Joins the room: at the first open, and again after every reconnection, since a new
    // connection is in no room.
    const auto join = [&] {
        client.request(u"join"_s, QJsonObject{{u"room"_s, room}, {u"name"_s, name}},
                       [&](const Result& result) {
                           if (!result.isOk()) {
                               print(describe(*result.failure));
                               return;
                           }
                           const QJsonArray members = result.data[u"members"].toArray();
                           QStringList names;
                           for (const QJsonValue member : members) {
                               names.append(member.toString());
                           }
                           print(u"* in %1 with %2"_s.arg(room, names.join(u", "_s)));
                       });
    };
    bool joined = false;
    QObject::connect(&client, &Client::opened, &app, [&] {
        if (!joined) {
            joined = true;
            join();
        }
    });
    QObject::connect(&client, &Client::reconnected, &app, join);
    QObject::connect(&client, &Client::reconnecting, &app, [](int attempt, int delayMs) {
        print(u"* reconnecting in %1 ms (attempt %2)"_s.arg(delayMs).arg(attempt));
    });
    QObject::connect(&client, &Client::closed, &app, [](int code, const QString& reason) {
        print(u"* connection closed: %1 %2"_s.arg(code).arg(reason));
    });
    QObject::connect(&client, &Client::stateChanged, &app, [&](Client::State state) {
        if (state == Client::State::Unconnected) {
            app.exit(1); // closed for good: refused, or given up
        }
    });

    client.onPush(u"said"_s, &app, [](const QJsonValue& data) {
        print(u"<%1> %2"_s.arg(data[u"name"].toString(), data[u"text"].toString()));
    });
    client.onPush(u"joined"_s, &app, [](const QJsonValue& data) {
        print(u"* %1 joined"_s.arg(data[u"name"].toString()));
    });
    client.onPush(u"left"_s, &app, [](const QJsonValue& data) {
        print(u"* %1 left"_s.arg(data[u"name"].toString()));
    });

    // Leaves the room, waiting for the reply, then closes and exits.
    const auto quit = [&] {
        client.request(u"leave"_s, QJsonObject{{u"room"_s, room}}, [&](const Result&) {
            client.close();
            app.exit(0);
        });
    };

    // Each line of standard input, as it comes; read without blocking the event loop.
    const auto handle = [&](const QString& line) {
        if (line == "/history"_L1) {
            client.request(u"history"_s, QJsonObject{{u"room"_s, room}})
                .then(&app,
                      [](const QJsonValue& data) {
                          for (const QJsonValue said : data[u"said"].toArray()) {
                              print(u"  <%1> %2"_s.arg(said[u"name"].toString(),
                                                       said[u"text"].toString()));
                          }
                      })
                .onFailed(&app, [](const RequestFailure& failure) { print(describe(failure)); });
        } else if (!line.isEmpty()) {
            client.request(u"say"_s, QJsonObject{{u"room"_s, room}, {u"text"_s, line}},
                           [](const Result& result) {
                               if (!result.isOk()) {
                                   print(describe(*result.failure));
                               }
                           });
        }
    };
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        bool done = got <= 0; // the end of the input (or an error)
        if (got > 0) {
            pending.append(chunk, static_cast<qsizetype>(got));
        }
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            if (line == "/quit"_L1) {
                done = true;
                break;
            }
            handle(line);
        }
        if (done) {
            input.setEnabled(false);
            quit();
        }
    });

    client.open();
    return app.exec();
}

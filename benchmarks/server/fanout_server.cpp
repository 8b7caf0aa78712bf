// kem-fanout-server: the fan-out benchmark's service on the server host. "subscribe" puts its
// connection on a topic; "publish" pushes {"text": T} to every subscriber of a topic but the
// publisher, serialised once, and answers with the topic's subscriber count.
#include <KemWebSocketServer/server.h>

#include <QJsonObject>

using namespace KemWebSocket;
using namespace Qt::StringLiterals;

int main(int argc, char** argv)
{
    const auto hasTopic = [](const QJsonValue& data) { return data[u"topic"].isString(); };
    MessageRegistry registry;
    registry
        .add(u"subscribe"_s, 1, hasTopic,
             [](Connection& connection, const QJsonValue& data) -> Answer {
                 connection.subscribe(data[u"topic"].toString());
                 return QJsonObject{{u"topic"_s, data[u"topic"]}};
             })
        .add(
            u"publish"_s, 2,
            [hasTopic](const QJsonValue& data) {
                return hasTopic(data) && data[u"text"].isString();
            },
            [](Connection& connection, const QJsonValue& data) -> Answer {
                const int subscribers = connection.topics().publish(
                    data[u"topic"].toString(), u"push"_s, 101,
                    QJsonObject{{u"text"_s, data[u"text"]}}, connection.handle());
                return QJsonObject{{u"subscribers"_s, subscribers}};
            });
    return runServer(argc, argv, registry, u"Fan-out benchmark service: subscribe and publish."_s);
}

/// \file
/// A table of message kinds and the factory that serves it, the host's error classes, the reply
/// that carries a kind's "data", and the road of one incoming text. A registry is filled before
/// the server starts and is only read afterwards, from any thread; a factory belongs to one
/// connection.
#pragma once

#include <KemWebSocketServer/connection.h>
#include <KemWebSocketServer/kemwebsocketserver_export.h>

#include <KemWebSocket/client_message.h>
#include <KemWebSocket/client_message_factory.h>
#include <KemWebSocket/reply_message.h>

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace KemWebSocket {

/// Error classes of the error replies the host sends.
enum ErrorClass : int
{
    RejectedMessage = 1, ///< sent by KemWebSocket::InvalidMessage
    InvalidJson = 2,     ///< the text is not JSON
    InternalError = 3,   ///< making or processing the message threw
};

/// A reply of a message kind: the envelope plus the kind's "data".
class KEMWEBSOCKETSERVER_EXPORT DataReply : public ReplyMessage
{
public:
    /// The envelope of \a type, \a typeId and \a uuid, with \a data as "data".
    DataReply(const QString& type, int typeId, const QString& uuid, const QJsonValue& data);
};

/// Stands in for a text that is not JSON: answers with error class 2, the reader's reason and
/// an empty client uuid (a text that does not parse has none).
class KEMWEBSOCKETSERVER_EXPORT InvalidJsonMessage : public AbstractClientMessage
{
public:
    /// Answers on \a client with \a reason as the error message.
    InvalidJsonMessage(ReplyHandler* client, const QString& reason);
    void process() override;
    bool hasValidData() const override;

private:
    QString m_reason;
};

/// What a message kind made of functions answers: the "data" of its reply, or a rejection, which
/// the client gets as an error reply of class 1 with the reason.
struct KEMWEBSOCKETSERVER_EXPORT Answer
{
    /// A reply carrying \a replyData.
    Answer(const QJsonValue& replyData);
    Answer(const QJsonObject& replyData); ///< a reply carrying an object
    Answer(const QJsonArray& replyData);  ///< a reply carrying an array
    /// A rejection with \a reason ("Not in room", say).
    static Answer rejected(const QString& reason);

    QJsonValue data;   ///< the reply's "data"
    QString rejection; ///< the reason when rejected; empty for a reply
};

/// Thrown by a Handler to reject its message: the client gets an error reply of class 1 with
/// what() as the reason, as with Answer::rejected().
class KEMWEBSOCKETSERVER_EXPORT Rejection : public std::runtime_error
{
public:
    /// A rejection with \a reason.
    explicit Rejection(const QString& reason);
    /// The reason.
    QString reason() const;
};

class LaterMessage;

/// The answer to one message of a kind added with MessageRegistry::addLater(), given later and
/// from any thread: a cheap copyable handle. The first answer() counts; when the last copy goes
/// unanswered, the client gets an "Internal error" reply (error class 3), so that no request is
/// left without an answer.
class KEMWEBSOCKETSERVER_EXPORT Responder
{
public:
    /// Sends \a answer as the message's reply (or as its rejection). Returns false when the
    /// message was answered already or its connection no longer takes replies.
    bool answer(const Answer& answer) const;

    struct Shared;

private:
    friend class LaterMessage;
    KEMWEBSOCKETSERVER_NO_EXPORT explicit Responder(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
};

/// The message kinds a server knows, by their "type". Fill it before the server starts;
/// afterwards it is only read, and may be shared by every connection and thread.
class KEMWEBSOCKETSERVER_EXPORT MessageRegistry
{
public:
    /// Makes the message of one kind for \a client, the handler it answers on, which is
    /// \a connection when a server serves it (\a connection is null when a factory is driven
    /// without a server, as in tests). The caller owns the result.
    using Maker = std::function<AbstractClientMessage*(
        Connection* connection, ReplyHandler* client, const QString& uuid, const QJsonValue& data)>;

    /// Registers \a Kind under \a type. The kind is constructed from (Connection&, uuid, data)
    /// when it has such a constructor, otherwise from (ReplyHandler*, uuid, data). A type
    /// registered again replaces the earlier kind. Making a kind that needs its Connection
    /// without one throws std::logic_error.
    template <typename Kind>
    MessageRegistry& add(const QString& type)
    {
        static_assert(std::is_base_of_v<AbstractClientMessage, Kind>,
                      "a message kind derives from AbstractClientMessage");
        if constexpr (std::is_constructible_v<Kind, Connection&, const QString&,
                                              const QJsonValue&>) {
            return add(type,
                       [](Connection* connection, ReplyHandler*, const QString& uuid,
                          const QJsonValue& data) -> AbstractClientMessage* {
                           return new Kind(requireConnection(connection), uuid, data);
                       });
        } else {
            static_assert(
                std::is_constructible_v<Kind, ReplyHandler*, const QString&, const QJsonValue&>,
                "a message kind is constructible from (ReplyHandler*, const QString& uuid, "
                "const QJsonValue& data) or from (Connection&, uuid, data)");
            return add(type,
                       [](Connection*, ReplyHandler* client, const QString& uuid,
                          const QJsonValue& data) -> AbstractClientMessage* {
                           return new Kind(client, uuid, data);
                       });
        }
    }

    /// Registers \a maker under \a type.
    MessageRegistry& add(const QString& type, Maker maker);

    /// Checks the "data" of a message made of functions; false answers "Has invalid data part".
    using Validator = std::function<bool(const QJsonValue& data)>;
    /// A member of a message's data that must be a string of \a minLength to \a maxLength
    /// UTF-16 code units (what JavaScript's length counts).
    struct StringMember
    {
        QString name;  ///< the member's name in "data"
        int minLength; ///< fewest code units
        int maxLength; ///< most code units
    };
    /// A Validator that accepts data whose \a members are all strings of their lengths.
    static Validator strings(const QList<StringMember>& members);

    /// Serves a message made of functions, on its connection's thread.
    using Handler = std::function<Answer(Connection& connection, const QJsonValue& data)>;

    /// Registers a kind made of two functions under \a type: \a isValid checks its data, and
    /// \a handle answers it with the data of a reply of \a type and \a typeId (the request's uuid
    /// included), or with a rejection (returned, or thrown as a Rejection). The kind needs its
    /// Connection (see add<Kind>()).
    MessageRegistry& add(const QString& type, int typeId, Validator isValid, Handler handle);

    /// Serves a message made of functions whose answer comes later: \a connection's thread
    /// calls it, and the answer goes through \a responder, from any thread, when it is known
    /// (once a Redis command has answered, say).
    using LaterHandler =
        std::function<void(Connection& connection, const QJsonValue& data, Responder responder)>;

    /// add() of a kind that answers through a Responder rather than by returning: \a handle may
    /// answer at once or later. A Rejection thrown by \a handle before it answered rejects the
    /// message.
    MessageRegistry& addLater(const QString& type, int typeId, Validator isValid,
                              LaterHandler handle);

    /// The maker of \a type, or null when no kind has that type.
    const Maker* find(const QString& type) const;

    /// The registered types, sorted.
    QStringList types() const;

    /// A FactoryMaker for Server that gives each connection a RegistryFactory over a copy of
    /// this registry (shared by all of them), logging through the connection's rate-limited
    /// logger.
    FactoryMaker factoryMaker() const;

private:
    static Connection& requireConnection(Connection* connection);

    QHash<QString, Maker> m_makers;
};

/// The factory of one connection over a registry: parses each text, answers a syntax error with
/// an InvalidJsonMessage (error class 2), checks uuid and type, makes the registered kind and
/// checks its data; an unknown type is rejected as "Invalid type". Never returns null.
class KEMWEBSOCKETSERVER_EXPORT RegistryFactory : public AbstractClientMessageFactory
{
public:
    /// Keeps \a connection (null outside a server) and \a logger, which must outlive the
    /// factory.
    RegistryFactory(std::shared_ptr<const MessageRegistry> registry, Connection* connection,
                    HBX::IHBXLogger& logger);

    AbstractClientMessage* createMessage(ReplyHandler* client, const QString& message) override;

    /// The uuid of the message createMessage() made or is making; empty when its text was not
    /// JSON.
    const QString& currentUuid() const { return m_currentUuid; }

private:
    std::shared_ptr<const MessageRegistry> m_registry;
    Connection* m_connection;
    QString m_currentUuid;
};

/// Serves one incoming \a text for \a client: createMessage(), process(), delete. Every text
/// gets an answer: an exception from making or processing the message is answered with an
/// "Internal error" reply (error class 3) carrying the message's uuid when it is known, while
/// the exception's own text goes to \a logger only, at Error level, never to the client.
KEMWEBSOCKETSERVER_EXPORT void serveText(AbstractClientMessageFactory& factory,
                                         ReplyHandler& client, const QString& text,
                                         HBX::IHBXLogger& logger);

/// serveText(), and the type of the message that served \a text in \a servedType (empty for
/// a rejected text and when making the message threw).
KEMWEBSOCKETSERVER_NO_EXPORT void serveCountedText(AbstractClientMessageFactory& factory,
                                                   ReplyHandler& client, const QString& text,
                                                   HBX::IHBXLogger& logger, QString* servedType);

} // namespace KemWebSocket

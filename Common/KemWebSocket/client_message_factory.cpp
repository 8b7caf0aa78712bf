#include <KemWebSocket/client_message_factory.h>

#include <KemWebSocket/json_keys.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace KemWebSocket {

namespace {

constexpr char16_t zeroWidthNoBreakSpace = 0xFEFF;

// \a text with every U+FEFF that stands inside a JSON string written as the escape \ufeff.
// One outside a string is left where it is: the reader accepts it as a byte order mark at the
// very start of the text and refuses it anywhere else.
QString withEscapedNoBreakSpaces(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size() + 16);
    bool inString = false;
    bool afterBackslash = false;
    for (const QChar c : text) {
        if (!inString) {
            inString = c == u'"';
        } else if (afterBackslash) {
            afterBackslash = false;
        } else if (c == u'\\') {
            afterBackslash = true;
        } else if (c == u'"') {
            inString = false;
        } else if (c == zeroWidthNoBreakSpace) {
            escaped += u"\\ufeff";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// Qt's reader drops a U+FEFF written as the character itself at the start of a string value or
// member name that holds no escape, taking it for a byte order mark, while the escape \ufeff
// comes through whole. A text that holds the character is read with each one in a string
// escaped, so that the values are the text's own; any other text is read as it is. The rewrite
// leaves a text valid or invalid as it was, and a syntax error is reported at its offset in the
// text itself.
QJsonDocument readJson(const QString& message, QJsonParseError* error)
{
    if (!message.contains(QChar(zeroWidthNoBreakSpace))) {
        return QJsonDocument::fromJson(message.toUtf8(), error);
    }
    QJsonDocument document =
        QJsonDocument::fromJson(withEscapedNoBreakSpaces(message).toUtf8(), error);
    if (error->error != QJsonParseError::NoError) {
        document = QJsonDocument::fromJson(message.toUtf8(), error);
    }
    return document;
}

} // namespace

QJsonParseError AbstractClientMessageFactory::parseMessage(const QString& message)
{
    QJsonParseError error{};
    const QJsonDocument document = readJson(message, &error);
    if (error.error != QJsonParseError::NoError) {
        return error;
    }
    const QJsonObject object = document.object();
    m_data = object.value(JsonKeys::DATA());
    m_type = object.value(JsonKeys::TYPE()).toString();
    m_typeId = object.value(JsonKeys::TYPEID()).toInt(0);
    m_uuid = object.value(JsonKeys::UUID_()).toString();
    return error;
}

AbstractClientMessage* AbstractClientMessageFactory::checkAttributes(ReplyHandler* client,
                                                                     const QString& message) const
{
    if (!m_uuid.isEmpty() && !m_type.isEmpty()) {
        return nullptr;
    }
    if (m_uuid.isEmpty()) {
        KEMWEBSOCKET_LOG_WARNING(m_logger, "Got message without uuid: ", message, "'");
        return new InvalidMessage(client, QString(), QStringLiteral("Got message without uuid"));
    }
    KEMWEBSOCKET_LOG_WARNING(m_logger, "Got message no type: ", message, "'");
    return new InvalidMessage(client, m_uuid, QStringLiteral("Message has no type"));
}

AbstractClientMessage*
AbstractClientMessageFactory::checkResult(ReplyHandler* client, const QString& message,
                                          AbstractClientMessage* result) const
{
    // Owned from here on, so that an exception on the way cannot leak it.
    std::unique_ptr<AbstractClientMessage> owned(result);
    if (!owned) {
        KEMWEBSOCKET_LOG_WARNING(m_logger, "Could not parse message: ", message);
        owned = std::make_unique<InvalidMessage>(client, m_uuid, QStringLiteral("Invalid type"));
    }
    if (!owned->hasValidData()) {
        KEMWEBSOCKET_LOG_WARNING(m_logger, "Resulting JSon message has invalid data... ", message);
        owned.reset();
        owned = std::make_unique<InvalidMessage>(client, m_uuid,
                                                 QStringLiteral("Has invalid data part"));
    }
    return owned.release();
}

} // namespace KemWebSocket

/// \file
/// Replies sent back over a connection: the reply base class and the standard error reply.
/// Replies are plain values; nothing here is shared between threads.
#pragma once

#include <KemWebSocket/kemwebsocket_export.h>

#include <QJsonObject>
#include <QString>

namespace KemWebSocket {

/// Base of every reply: a JSON object that carries the reply envelope ("type", "typeId" and,
/// when not empty, "uuid") plus whatever members the concrete reply adds.
///
/// Replies travel as heap objects through a ReplyMessage*; whoever holds one deletes it
/// through the virtual destructor.
class KEMWEBSOCKET_EXPORT ReplyMessage
{
public:
    virtual ~ReplyMessage() = default;

    /// The reply as compact JSON text: no whitespace, members sorted by name at every level.
    /// Does not change the reply; two calls give the same text.
    virtual QString toJsonString() const;

    /// The reply's JSON object, by value.
    QJsonObject json() const { return m_jsonRepresentation; }

protected:
    /// For subclasses that fill m_jsonRepresentation themselves; the object starts empty.
    ReplyMessage() = default;

    /// Fills the envelope: "type" (kept also when empty), "typeId", and "uuid" only when
    /// \a uuid is not empty.
    ReplyMessage(const QString& type, int typeId, const QString& uuid);

    QJsonObject m_jsonRepresentation; ///< the reply as sent: the envelope and what subclasses add
};

/// The standard error reply: type "error", typeId -1, a fresh random uuid of its own, and a
/// "data" object holding the client's uuid, the error class and the reason.
class KEMWEBSOCKET_EXPORT ErrorMessage : public ReplyMessage
{
public:
    /// The input of an error reply. Value-initialised it holds 0 and two empty strings.
    struct ErrorData
    {
        int errorClass;       ///< written as "errorClass"
        QString uuid;         ///< the uuid of the client message answered; may be empty
        QString errorMessage; ///< the reason, written as "errorMessage"
    };

    /// Builds the reply with a newly generated version-4 uuid in braced lower-case form, so
    /// two replies built from the same data differ in their top-level "uuid" only.
    explicit ErrorMessage(const ErrorMessage::ErrorData& data);
};

} // namespace KemWebSocket

/// \file
/// The member names of the wire format, spelled in one place.
/// Each function returns a QString that wraps a static UTF-16 literal: no allocation, no
/// transcoding.
#pragma once

#include <QString>

namespace KemWebSocket {
/// The member names of the wire format, and the type name of an error reply.
namespace JsonKeys {

/// Member name: the payload of a message.
inline QString DATA()
{
    return QStringLiteral("data");
}

/// Member name: the message identifier chosen by the client.
inline QString UUID_()
{
    return QStringLiteral("uuid");
}

/// Member name: the message type name.
inline QString TYPE()
{
    return QStringLiteral("type");
}

/// Member name: the numeric message type.
inline QString TYPEID()
{
    return QStringLiteral("typeId");
}

/// Value, not a member name: the type name of an error reply.
inline QString ERROR_()
{
    return QStringLiteral("error");
}

/// Member name inside an error reply's data: the human-readable reason.
inline QString ERROR_MESSAGE()
{
    return QStringLiteral("errorMessage");
}

/// Member name inside an error reply's data: the numeric error class.
inline QString ERROR_CLASS()
{
    return QStringLiteral("errorClass");
}

} // namespace JsonKeys
} // namespace KemWebSocket

/*
 * Carries a request's failure as an exception that can be copied, stored and rethrown, with its
 * text prepared at construction.
 */
#include "request_failure.h"

#include <utility>

namespace KemWebSocket {

// m_what reads the member m_errorMessage, since the parameter has been moved from by then; this
// relies on m_what being declared after it.
RequestFailure::RequestFailure(Kind kind, QString uuid, int errorClass, QString errorMessage)
    : m_kind(kind)
    , m_errorClass(errorClass)
    , m_uuid(std::move(uuid))
    , m_errorMessage(std::move(errorMessage))
    , m_what((kindName(kind) + QStringLiteral(": ") + m_errorMessage).toUtf8())
{}

const char* RequestFailure::what() const noexcept
{
    // The pointer lives no longer than this object.
    return m_what.constData();
}

void RequestFailure::raise() const
{
    throw *this;
}

RequestFailure* RequestFailure::clone() const
{
    return new RequestFailure(*this);
}

QString RequestFailure::kindName(Kind kind)
{
    switch (kind) {
    case ErrorReply:
        return QStringLiteral("ErrorReply");
    case Timeout:
        return QStringLiteral("Timeout");
    case ConnectionLost:
        return QStringLiteral("ConnectionLost");
    case Aborted:
        return QStringLiteral("Aborted");
    case NotConnected:
        return QStringLiteral("NotConnected");
    }
    // Reached for a value outside the enum.
    return QString();
}

} // namespace KemWebSocket

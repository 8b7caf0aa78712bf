/*
 * Carries the application's answer to a handshake from whatever thread gives it to the thread that
 * serves the connection. Copies of a handle share one state, whose receiver pointer doubles as the
 * mark of a request still undecided. accept() and refuse() each build a decision and pass it to
 * decide(), which takes that pointer under the mutex and posts the decision to the receiver. A
 * handle without state yields empty values and decides nothing.
 */
#include <KemWebSocketServer/admission.h>

#include "cross_thread_p.h"
#include "handshake_request_p.h"
#include "http_p.h"

#include <utility>

namespace KemWebSocket {

namespace {

constexpr qsizetype maxRefusalBodyBytes = 4096;

// Hands \a decision to the waiting thread unless the request is decided or given up already.
bool decide(const std::shared_ptr<HandshakeRequest::Shared>& shared, HandshakeDecision decision)
{
    if (!shared) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(shared->mutex);
    // Reading the pointer and clearing it is one step under the lock, so of two threads deciding
    // at once one gets the receiver and the other finds null and returns false.
    QObject* receiver = std::exchange(shared->receiver, nullptr);
    if (!receiver) {
        return false;
    }
    // Always posted, also from the hook itself, so that the serving thread applies it from its
    // event loop and never from inside the call that asked for it.
    postTo(receiver,
           [shared, made = std::move(decision)]() mutable { shared->onDecision(std::move(made)); });
    return true;
}

} // namespace

HandshakeRequest::HandshakeRequest(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{}

QHostAddress HandshakeRequest::peerAddress() const
{
    return m_shared ? m_shared->peerAddress : QHostAddress();
}

quint16 HandshakeRequest::peerPort() const
{
    return m_shared ? m_shared->peerPort : 0;
}

QUrl HandshakeRequest::requestUrl() const
{
    if (!m_shared) {
        return QUrl();
    }
    // The target brings path and query, as in /chat?room=1; the authority is whatever the client
    // sent as its Host header.
    QUrl url(QString::fromLatin1(requestTarget(m_shared->head)));
    url.setScheme(m_shared->secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setAuthority(QString::fromLatin1(headerValue(m_shared->head, "host")));
    return url;
}

QString HandshakeRequest::path() const
{
    return requestUrl().path();
}

QUrlQuery HandshakeRequest::query() const
{
    return QUrlQuery(requestUrl());
}

QByteArray HandshakeRequest::header(const QByteArray& name) const
{
    return m_shared ? headerValue(m_shared->head, name) : QByteArray();
}

QString HandshakeRequest::origin() const
{
    return QString::fromUtf8(header("origin"));
}

bool HandshakeRequest::accept(std::any userData) const
{
    HandshakeDecision decision;
    decision.accepted = true;
    decision.userData = std::move(userData);
    return decide(m_shared, std::move(decision));
}

bool HandshakeRequest::refuse(int status, const QByteArray& body,
                              const QList<QPair<QByteArray, QByteArray>>& headers) const
{
    HandshakeDecision decision;
    // 404 stays as it is, while 200 or 600 turns into 500, so a refusal can't carry a success
    // status.
    decision.status = status >= 400 && status <= 599 ? status : 500;
    decision.body = body.left(maxRefusalBodyBytes);
    for (const auto& [name, value] : headers) {
        const QByteArray lower = name.toLower();
        // The response's framing is the server's: these it writes itself.
        if (isHttpToken(name) && isHttpFieldValue(value) && lower != "content-length" &&
            lower != "connection" && lower != "content-type" && lower != "transfer-encoding") {
            decision.headerLines += name + ": " + value + "\r\n";
        }
    }
    return decide(m_shared, std::move(decision));
}

bool HandshakeRequest::isPending() const
{
    if (!m_shared) {
        return false;
    }
    // The answer may be out of date once the lock is released; what accept() or refuse() returns
    // tells whether that call decided.
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->receiver != nullptr;
}

} // namespace KemWebSocket

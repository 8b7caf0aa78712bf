// The server side of TLS for the host's own sockets (internal): one OpenSSL context per server,
// made from PEM files, shared read-only by every serving thread.
#pragma once

#include <QString>

#include <memory>

using SSL_CTX = struct ssl_ctx_st;

namespace KemWebSocket {

class TlsContext
{
public:
    /// A context serving \a certificateFile (the chain, PEM) with \a keyFile's private key; null
    /// with \a error set when either cannot be used.
    static std::unique_ptr<TlsContext> load(const QString& certificateFile, const QString& keyFile,
                                            QString* error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* context() const { return m_context; }

private:
    explicit TlsContext(SSL_CTX* context)
        : m_context(context)
    {}
    SSL_CTX* m_context;
};

} // namespace KemWebSocket

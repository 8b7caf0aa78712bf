#include "tls_p.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace KemWebSocket {

namespace {

// The first error OpenSSL queued, in words; the queue is emptied.
QString openSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return QStringLiteral("unknown TLS error");
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

std::unique_ptr<TlsContext> TlsContext::load(const QString& certificateFile, const QString& keyFile,
                                             QString* error)
{
    // OpenSSL opens the files itself; say which cannot be read in the words a user expects.
    for (const QString& path : {certificateFile, keyFile}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return nullptr;
        }
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        *error = openSslError();
        return nullptr;
    }
    std::unique_ptr<TlsContext> made(new TlsContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Renegotiation would make a read wait for a write; nothing here needs it.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Writes of part of a frame, from a queue whose frames may move; buffers freed while idle,
    // so that an idle TLS connection holds no record buffers.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    const QByteArray certificate = QFile::encodeName(certificateFile);
    const QByteArray key = QFile::encodeName(keyFile);
    if (SSL_CTX_use_certificate_chain_file(context, certificate.constData()) != 1) {
        *error = QStringLiteral("no certificate in %1 (%2)").arg(certificateFile, openSslError());
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.constData(), SSL_FILETYPE_PEM) != 1) {
        *error = QStringLiteral("no private key in %1 (%2)").arg(keyFile, openSslError());
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        *error = QStringLiteral("the key in %1 does not match the certificate in %2")
                     .arg(keyFile, certificateFile);
        return nullptr;
    }
    return made;
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(m_context);
}

} // namespace KemWebSocket

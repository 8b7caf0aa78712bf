#include "websocket_deflate_p.h"

#include "websocket_frames_p.h"

#include <QList>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace KemWebSocket {

namespace {

constexpr int maxWindowBits = 15;
// What zlib makes at the least: a raw stream of 8 bits becomes one of 9.
constexpr int minDeflateWindowBits = 9;
// zlib's default memory level for a context that keeps what it saw. One that starts afresh with
// every message clears its hash table each time: a quarter of the default's is as good for the
// sizes of messages, and a quarter of the clearing.
constexpr int keptMemLevel = 8;
constexpr int freshMemLevel = 6;
// What one call hands zlib at most, since its counts are of unsigned int.
constexpr qsizetype maxChunk = qsizetype{1} << 30;
// The bytes that end a message's deflate data, which the sender leaves out.
const uchar messageTail[4] = {0x00, 0x00, 0xff, 0xff};

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

struct Parameter
{
    QByteArray name;
    QByteArray value;
    bool hasValue = false;
};

struct Extension
{
    QByteArray name;
    QList<Parameter> parameters;
};

// The extension list of RFC 6455, section 9.1: extensions separated by commas, each a token
// with parameters after semicolons, a parameter's value a token or a quoted string whose
// content is a token. False when \a text does not parse.
class ExtensionParser
{
public:
    explicit ExtensionParser(const QByteArray& text)
        : m_text(text)
    {}

    bool parse(QList<Extension>& out)
    {
        while (true) {
            skipSpace();
            if (atEnd()) {
                return true;
            }
            if (peek() == ',') { // an empty element of the list
                ++m_at;
                continue;
            }
            Extension extension;
            if (!token(extension.name) || !parameters(extension.parameters)) {
                return false;
            }
            out.append(std::move(extension));
            skipSpace();
            if (atEnd()) {
                return true;
            }
            if (peek() != ',') {
                return false;
            }
            ++m_at;
        }
    }

private:
    bool atEnd() const { return m_at >= m_text.size(); }
    char peek() const { return m_text.at(m_at); }
    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t')) {
            ++m_at;
        }
    }
    bool token(QByteArray& out)
    {
        const qsizetype start = m_at;
        while (!atEnd() && isTokenChar(peek())) {
            ++m_at;
        }
        out = m_text.mid(start, m_at - start);
        return !out.isEmpty();
    }
    bool quoted(QByteArray& out)
    {
        ++m_at; // the opening quote
        while (!atEnd() && peek() != '"') {
            if (peek() == '\\') {
                ++m_at;
                if (atEnd()) {
                    return false;
                }
            }
            out.append(peek());
            ++m_at;
        }
        if (atEnd()) {
            return false;
        }
        ++m_at; // the closing quote
        return !out.isEmpty() && std::all_of(out.cbegin(), out.cend(), isTokenChar);
    }
    bool parameters(QList<Parameter>& out)
    {
        while (true) {
            skipSpace();
            if (atEnd() || peek() != ';') {
                return true;
            }
            ++m_at;
            skipSpace();
            Parameter parameter;
            if (!token(parameter.name)) {
                return false;
            }
            skipSpace();
            if (!atEnd() && peek() == '=') {
                ++m_at;
                skipSpace();
                parameter.hasValue = true;
                const bool read =
                    !atEnd() && peek() == '"' ? quoted(parameter.value) : token(parameter.value);
                if (!read) {
                    return false;
                }
            }
            out.append(std::move(parameter));
        }
    }

    const QByteArray& m_text;
    qsizetype m_at = 0;
};

// A window size as the extension writes it: 8 to 15, without leading zeros.
int windowBits(const QByteArray& value)
{
    if (value.size() == 1 && value.at(0) >= '8' && value.at(0) <= '9') {
        return value.at(0) - '0';
    }
    if (value.size() == 2 && value.at(0) == '1' && value.at(1) >= '0' && value.at(1) <= '5') {
        return 10 + (value.at(1) - '0');
    }
    return -1;
}

// The agreement on one permessage-deflate offer, not accepted when it is declined.
DeflateAgreement agreementOn(const Extension& offer, bool perConnection)
{
    DeflateAgreement agreement;
    bool serverNoContext = false;
    bool clientNoContext = false;
    int serverBits = -1;
    QList<QByteArray> seen;
    for (const Parameter& parameter : offer.parameters) {
        const QByteArray name = parameter.name.toLower();
        if (seen.contains(name)) {
            return {};
        }
        seen.append(name);
        if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
            if (parameter.hasValue) {
                return {};
            }
            (name.startsWith("server") ? serverNoContext : clientNoContext) = true;
        } else if (name == "server_max_window_bits") {
            serverBits = parameter.hasValue ? windowBits(parameter.value) : -1;
            if (serverBits < 0) {
                return {};
            }
        } else if (name == "client_max_window_bits") {
            // Only what the client can do; the server's inflater takes any window.
            if (parameter.hasValue && windowBits(parameter.value) < 0) {
                return {};
            }
        } else {
            return {};
        }
    }
    if (serverBits >= 0 && serverBits < minDeflateWindowBits) {
        return {};
    }
    agreement.accepted = true;
    agreement.serverNoContextTakeover = serverNoContext || !perConnection;
    agreement.clientNoContextTakeover = clientNoContext || !perConnection;
    agreement.answerServerWindowBits = serverBits >= 0;
    agreement.serverMaxWindowBits = serverBits >= 0 ? serverBits : maxWindowBits;
    return agreement;
}

} // namespace

QByteArray DeflateAgreement::response() const
{
    QByteArray value = "permessage-deflate";
    if (serverNoContextTakeover) {
        value += "; server_no_context_takeover";
    }
    if (clientNoContextTakeover) {
        value += "; client_no_context_takeover";
    }
    if (answerServerWindowBits) {
        value += "; server_max_window_bits=" + QByteArray::number(serverMaxWindowBits);
    }
    return value;
}

DeflateAgreement negotiateDeflate(const QByteArray& offers, bool perConnection)
{
    QList<Extension> extensions;
    if (!ExtensionParser(offers).parse(extensions)) {
        return {};
    }
    for (const Extension& extension : extensions) {
        if (extension.name.compare("permessage-deflate", Qt::CaseInsensitive) != 0) {
            continue;
        }
        const DeflateAgreement agreement = agreementOn(extension, perConnection);
        if (agreement.accepted) {
            return agreement;
        }
    }
    return {};
}

Deflater::Deflater(int windowBits, int level, bool keepContext)
    : m_stream(std::make_unique<z_stream>())
    , m_keepContext(keepContext)
{
    if (deflateInit2(m_stream.get(), level, Z_DEFLATED, -std::max(windowBits, minDeflateWindowBits),
                     keepContext ? keptMemLevel : freshMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        qFatal("zlib: deflateInit2 failed");
    }
}

Deflater::~Deflater()
{
    deflateEnd(m_stream.get());
}

QByteArray Deflater::deflate(const QByteArray& text)
{
    z_stream& stream = *m_stream;
    QByteArray out(qsizetype(deflateBound(&stream, uLong(std::min(text.size(), maxChunk)))) + 16,
                   Qt::Uninitialized);
    qsizetype produced = 0;
    qsizetype at = 0;
    do {
        const qsizetype chunk = std::min(text.size() - at, maxChunk);
        const bool last = at + chunk == text.size();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData() + at));
        stream.avail_in = uInt(chunk);
        at += chunk;
        // A sync flush ends the data on a byte with an empty stored block, 00 00 ff ff, which
        // the frame leaves out; it may take more than one call when the output fills.
        do {
            if (produced == out.size()) {
                out.resize(out.size() * 2);
            }
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            stream.avail_out = uInt(std::min(out.size() - produced, maxChunk));
            const qsizetype room = stream.avail_out;
            ::deflate(&stream, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            produced += room - stream.avail_out;
        } while (stream.avail_out == 0);
    } while (at < text.size());
    out.resize(produced >= 4 ? produced - 4 : 0);
    if (!m_keepContext) {
        deflateReset(&stream);
    }
    return out;
}

Inflater::Inflater(bool keepContext)
    : m_stream(std::make_unique<z_stream>())
    , m_keepContext(keepContext)
{
    if (inflateInit2(m_stream.get(), -maxWindowBits) != Z_OK) {
        qFatal("zlib: inflateInit2 failed");
    }
}

Inflater::~Inflater()
{
    inflateEnd(m_stream.get());
}

Inflater::Result Inflater::inflate(const uchar* data, qsizetype size, qint64 maxBytes,
                                   QByteArray& out)
{
    z_stream& stream = *m_stream;
    // At most one byte past the limit is inflated: enough to know the message is too big.
    const qint64 cap = maxBytes + 1;
    out.resize(qsizetype(std::min<qint64>(cap, std::max<qint64>(4096, qint64(size) * 4))));
    qsizetype produced = 0;
    Result result = Result::Ok;
    bool ended = false;
    const std::pair<const uchar*, qsizetype> inputs[] = {{data, size}, {messageTail, 4}};
    for (const auto& [input, inputSize] : inputs) {
        qsizetype at = 0;
        bool full = false; // the last call filled the output: zlib may hold more of it
        while (!ended && result == Result::Ok && (at < inputSize || stream.avail_in > 0 || full)) {
            if (stream.avail_in == 0) {
                const qsizetype chunk = std::min(inputSize - at, maxChunk);
                stream.next_in = const_cast<Bytef*>(input + at);
                stream.avail_in = uInt(chunk);
                at += chunk;
            }
            if (produced == out.size()) {
                if (produced >= cap) {
                    result = Result::TooBig;
                    break;
                }
                out.resize(qsizetype(std::min<qint64>(cap, qint64(out.size()) * 2)));
            }
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            stream.avail_out = uInt(std::min(out.size() - produced, maxChunk));
            const qsizetype room = stream.avail_out;
            const int status = ::inflate(&stream, Z_SYNC_FLUSH);
            produced += room - stream.avail_out;
            full = stream.avail_out == 0;
            if (status == Z_STREAM_END) {
                ended = true; // a final block: what follows it is not read
            } else if (status == Z_BUF_ERROR) {
                // No progress: the input is used up, or the output is full and grows above.
                if (stream.avail_out != 0 && stream.avail_in == 0 && at >= inputSize) {
                    break;
                }
            } else if (status != Z_OK) {
                result = Result::Corrupt;
            }
        }
        if (ended || result != Result::Ok) {
            break;
        }
    }
    if (result == Result::Ok && produced > maxBytes) {
        result = Result::TooBig;
    }
    stream.avail_in = 0;
    out.resize(result == Result::Ok ? produced : 0);
    if (!m_keepContext || ended || result != Result::Ok) {
        inflateReset(&stream);
    }
    return result;
}

DeflateThread::DeflateThread(bool perConnection, qsizetype minBytes, int level)
    : m_perConnection(perConnection)
    , m_minBytes(minBytes)
    , m_level(level)
{}

DeflateThread::~DeflateThread() = default;

Deflater& DeflateThread::deflater(int windowBits)
{
    std::unique_ptr<Deflater>& deflater = m_deflaters[std::size_t(windowBits)];
    if (!deflater) {
        deflater = std::make_unique<Deflater>(windowBits, m_level, false);
    }
    return *deflater;
}

Inflater& DeflateThread::inflater()
{
    if (!m_inflater) {
        m_inflater = std::make_unique<Inflater>(false);
    }
    return *m_inflater;
}

OutgoingText::OutgoingText(QByteArray utf8, QByteArray plainFrame)
    : m_utf8(std::move(utf8))
    , m_plainFrame(std::move(plainFrame))
{}

qint64 OutgoingText::plainFrameSize() const
{
    return serverFrameSize(m_utf8.size());
}

const QByteArray& OutgoingText::plainFrame()
{
    if (m_plainFrame.isNull()) {
        m_plainFrame = textFrame(m_utf8);
    }
    return m_plainFrame;
}

const QByteArray& OutgoingText::sharedDeflatedFrame(DeflateThread& thread, int windowBits)
{
    QByteArray& frame = m_deflated[std::size_t(windowBits)];
    if (frame.isNull()) {
        // Nothing remembers this message, so a text that does not shrink may as well go plain.
        const QByteArray payload = thread.deflater(windowBits).deflate(m_utf8);
        frame = payload.size() < m_utf8.size() ? compressedTextFrame(payload) : plainFrame();
    }
    return frame;
}

DeflateSession::DeflateSession(const DeflateAgreement& agreement, DeflateThread& thread)
    : m_thread(thread)
    , m_windowBits(agreement.serverMaxWindowBits)
    , m_ownDeflater(!agreement.serverNoContextTakeover)
    , m_ownInflater(!agreement.clientNoContextTakeover)
{}

DeflateSession::~DeflateSession() = default;

QByteArray DeflateSession::frameFor(OutgoingText& text)
{
    if (text.utf8().size() < m_thread.minBytes()) {
        return text.plainFrame();
    }
    if (!m_ownDeflater) {
        return text.sharedDeflatedFrame(m_thread, m_windowBits);
    }
    // The client's context takes in every compressed message, so each one that is made here
    // must go out.
    if (!m_deflater) {
        m_deflater = std::make_unique<Deflater>(m_windowBits, m_thread.level(), true);
    }
    return compressedTextFrame(m_deflater->deflate(text.utf8()));
}

Inflater::Result DeflateSession::inflate(const uchar* data, qsizetype size, qint64 maxBytes,
                                         QByteArray& out)
{
    if (!m_ownInflater) {
        return m_thread.inflater().inflate(data, size, maxBytes, out);
    }
    if (!m_inflater) {
        m_inflater = std::make_unique<Inflater>(true);
    }
    return m_inflater->inflate(data, size, maxBytes, out);
}

} // namespace KemWebSocket

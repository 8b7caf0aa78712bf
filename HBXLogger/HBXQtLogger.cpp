#include <HBXLogger/HBXQtLogger.h>

#include <QMessageLogContext>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace HBX {

namespace {

// Every named logger of the process. Allocated once and never destroyed, so a logger
// reference stays valid while static destructors run at exit.
struct Registry
{
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<HBXQtLogger>> loggers;
};

Registry& registry()
{
    static Registry* const instance = new Registry; // intentionally never deleted
    return *instance;
}

QtMsgType toQtMsgType(LogLevel level)
{
    switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug:
        return QtDebugMsg;
    case LogLevel::Info:
    case LogLevel::Undefined:
        return QtInfoMsg;
    case LogLevel::Warning:
        return QtWarningMsg;
    case LogLevel::Error:
    case LogLevel::Fatal:
        return QtCriticalMsg;
    }
    return QtWarningMsg;
}

// Length of the UTF-8 sequence that starts at text[i], or 0 when the bytes there are not one
// well-formed sequence (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t utf8SequenceLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) {
            return 0;
        }
    }
    return length;
}

// The code point of the well-formed UTF-8 sequence of \a length bytes at text[i].
char32_t decodeUtf8(const std::string& text, std::size_t i, std::size_t length)
{
    static constexpr unsigned char leadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    auto codePoint = static_cast<char32_t>(static_cast<unsigned char>(text[i]) & leadMask[length]);
    for (std::size_t k = 1; k < length; ++k) {
        codePoint = (codePoint << 6) |
                    static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3fu);
    }
    return codePoint;
}

// Characters that are valid UTF-8 and still leave as \uXXXX: the C1 controls; the line and
// paragraph separators, which some log viewers break lines at; and the bidirectional
// embeddings, overrides and isolates, which make a terminal or viewer show the rest of the line
// in another order than it was written.
bool isEscapedCodePoint(char32_t codePoint)
{
    return (codePoint >= 0x80 && codePoint <= 0x9f) ||
           (codePoint >= 0x2028 && codePoint <= 0x202e) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

void appendHexEscape(std::string& out, unsigned byte)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
    out += buffer;
}

void appendCodePointEscape(std::string& out, char32_t codePoint)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(codePoint));
    out += buffer;
}

} // namespace

HBXQtLogger::HBXQtLogger(std::string name)
    : m_name(std::move(name))
    , m_categoryName(m_name.empty()
                         ? QByteArrayLiteral("default")
                         : QByteArray(m_name.data(), static_cast<qsizetype>(m_name.size())))
    , m_category(m_categoryName.constData())
{}

HBXQtLogger& HBXQtLogger::named(const std::string& name)
{
    Registry& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    std::unique_ptr<HBXQtLogger>& slot = reg.loggers[name];
    if (!slot) {
        slot = std::make_unique<HBXQtLogger>(name);
    }
    return *slot;
}

IHBXLogger& HBXQtLogger::getChildLogger(const std::string& name)
{
    return named(name);
}

bool HBXQtLogger::isWarningEnabled() const
{
    return m_category.isWarningEnabled();
}

bool HBXQtLogger::isSpacingDisabled() const
{
    return m_spacingDisabled.load(std::memory_order_relaxed);
}

void HBXQtLogger::setSpacingDisabled(bool disabled)
{
    m_spacingDisabled.store(disabled, std::memory_order_relaxed);
}

std::size_t HBXQtLogger::maxRecordBytes() const
{
    return m_maxRecordBytes.load(std::memory_order_relaxed);
}

void HBXQtLogger::setMaxRecordBytes(std::size_t bytes)
{
    m_maxRecordBytes.store(bytes, std::memory_order_relaxed);
}

QString HBXQtLogger::formatRecord(const std::string& text, std::size_t maxBytes)
{
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 32);
    std::string piece;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t consumed = 1;
        const std::size_t length = c < 0x80 ? 1 : utf8SequenceLength(text, i);
        piece.clear();
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c == '\\') {
            piece = "\\\\"; // so that text which spells an escape cannot pass for one
        } else if (c < 0x20 || c == 0x7f || length == 0) {
            appendHexEscape(piece, c); // C0 control, DEL, or a byte that is not UTF-8
        } else if (c < 0x80) {
            piece.assign(1, static_cast<char>(c));
        } else {
            consumed = length;
            const char32_t codePoint = decodeUtf8(text, i, length);
            if (isEscapedCodePoint(codePoint)) {
                appendCodePointEscape(piece, codePoint);
            } else {
                piece.assign(text, i, length);
            }
        }
        if (out.size() + piece.size() > maxBytes) {
            break;
        }
        out += piece;
        i += consumed;
    }
    if (i < text.size()) {
        out += " [";
        out += std::to_string(text.size() - i);
        out += " bytes left out]";
    }
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

void HBXQtLogger::log(LogLevel level, const std::string& text, const char* file, int line,
                      const char* function) noexcept
{
    try {
        const QtMsgType type = toQtMsgType(level);
        if (!m_category.isEnabled(type)) {
            return;
        }
        const QMessageLogContext context(file, line, function, m_category.categoryName());
        qt_message_output(type, context, formatRecord(text, maxRecordBytes()));
    } catch (...) {
        // Out of memory while formatting: the record is dropped rather than ending the process.
        std::fputs("HBXLogger: a log record was dropped\n", stderr);
    }
}

} // namespace HBX

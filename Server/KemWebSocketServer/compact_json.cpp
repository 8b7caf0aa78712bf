#include "compact_json_p.h"

#include <QCborValue>
#include <QChar>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KemWebSocket {
namespace {

constexpr uchar hexDigits[] = {'0', '1', '2', '3', '4', '5', '6', '7',
                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
// A string is escaped a chunk of UTF-16 units at a time, with room for the longest form of each:
// six bytes, "\u001f" or a lone surrogate's "\udc00".
constexpr qsizetype chunkUnits = 1024;
constexpr qsizetype maxBytesPerUnit = 6;

/// How many of the units from \a from on go out as they are, printable ASCII other than '"' and
/// '\\', copied to \a out eight at a time; stops before the first eight that hold any other unit,
/// or with fewer than eight left before \a end. Most of a long text goes this way.
qsizetype copyPlainRun(const char16_t* from, const char16_t* end, uchar* out)
{
    qsizetype copied = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i del = _mm_set1_epi16(0x7f);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    while (end - from - copied >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + copied));
        // Saturating differences: nonzero where a unit is above DEL or below space.
        const __m128i outside =
            _mm_or_si128(_mm_subs_epu16(units, del), _mm_subs_epu16(space, units));
        const __m128i escaped =
            _mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, backslash));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(outside, zero)) != 0xffff ||
            _mm_movemask_epi8(escaped) != 0) {
            break;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + copied), _mm_packus_epi16(units, units));
        copied += 8;
    }
#else
    Q_UNUSED(from);
    Q_UNUSED(end);
    Q_UNUSED(out);
#endif
    return copied;
}

/// One text being written: a buffer that grows by doubling, and how much of it is written.
class Writer
{
public:
    void object(const QJsonObject& object);
    void array(const QJsonArray& array);
    void value(const QJsonValue& value);
    void string(QStringView text);

    QByteArray finish()
    {
        m_out.resize(m_size);
        // A long text may end with up to half its buffer unused; a reply can wait a while in
        // a slow client's queue, so it does not keep that.
        if (m_out.capacity() - m_size > std::max<qsizetype>(4096, m_size / 4)) {
            m_out.squeeze();
        }
        return std::move(m_out);
    }

private:
    /// Where the next \a bytes may be written.
    char* room(qsizetype bytes)
    {
        if (m_size + bytes > m_out.size()) {
            m_out.resize(std::max({m_size + bytes, 2 * m_out.size(), qsizetype(256)}));
        }
        return m_out.data() + m_size;
    }
    void raw(char c)
    {
        *room(1) = c;
        ++m_size;
    }
    void raw(const char* text, qsizetype size)
    {
        std::memcpy(room(size), text, size_t(size));
        m_size += size;
    }
    void number(const QJsonValue& value);

    QByteArray m_out;
    qsizetype m_size = 0;
};

void Writer::object(const QJsonObject& object)
{
    raw('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first) {
            raw(',');
        }
        first = false;
        string(it.key());
        raw(':');
        value(it.value());
    }
    raw('}');
}

void Writer::array(const QJsonArray& array)
{
    raw('[');
    bool first = true;
    for (const QJsonValue element : array) {
        if (!first) {
            raw(',');
        }
        first = false;
        value(element);
    }
    raw(']');
}

void Writer::value(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Object:
        object(value.toObject());
        break;
    case QJsonValue::Array:
        array(value.toArray());
        break;
    case QJsonValue::String:
        string(value.toString());
        break;
    case QJsonValue::Bool:
        value.toBool() ? raw("true", 4) : raw("false", 5);
        break;
    case QJsonValue::Double:
        number(value);
        break;
    default: // null; undefined is never a member's or element's value
        raw("null", 4);
        break;
    }
}

void Writer::number(const QJsonValue& value)
{
    // A JSON number is held as a whole number or as a double, and each has its own form:
    // 100000 and 1e5 read the same but are written "100000" and "1e+05".
    const QCborValue held = QCborValue::fromJsonValue(value);
    if (held.isInteger()) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, held.toInteger()).ptr;
        raw(digits, end - digits);
        return;
    }
    const double d = held.toDouble();
    if (std::isfinite(d)) {
        const QByteArray text = QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        raw(text.constData(), text.size());
    } else {
        raw("null", 4); // JSON has no infinity or NaN
    }
}

void Writer::string(QStringView text)
{
    raw('"');
    const char16_t* from = text.utf16();
    const char16_t* const end = from + text.size();
    while (from < end) {
        const char16_t* const chunkEnd = from + std::min<qsizetype>(end - from, chunkUnits);
        auto* const start = reinterpret_cast<uchar*>(room((chunkEnd - from) * maxBytesPerUnit));
        uchar* out = start;
        // A surrogate pair may end one unit past the chunk; its first unit's room holds it.
        while (from < chunkEnd) {
            const qsizetype plain = copyPlainRun(from, chunkEnd, out);
            from += plain;
            out += plain;
            if (from == chunkEnd) {
                break;
            }
            const char16_t u = *from++;
            if (u >= 0x20 && u < 0x80 && u != u'"' && u != u'\\') {
                *out++ = uchar(u);
            } else if (u < 0x80) {
                *out++ = '\\';
                switch (u) {
                case u'"':
                case u'\\':
                    *out++ = uchar(u);
                    break;
                case u'\b':
                    *out++ = 'b';
                    break;
                case u'\f':
                    *out++ = 'f';
                    break;
                case u'\n':
                    *out++ = 'n';
                    break;
                case u'\r':
                    *out++ = 'r';
                    break;
                case u'\t':
                    *out++ = 't';
                    break;
                default:
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = hexDigits[u >> 4];
                    *out++ = hexDigits[u & 0xf];
                }
            } else if (u < 0x800) {
                *out++ = uchar(0xc0 | (u >> 6));
                *out++ = uchar(0x80 | (u & 0x3f));
            } else if (!QChar::isSurrogate(u)) {
                *out++ = uchar(0xe0 | (u >> 12));
                *out++ = uchar(0x80 | ((u >> 6) & 0x3f));
                *out++ = uchar(0x80 | (u & 0x3f));
            } else if (QChar::isHighSurrogate(u) && from < end && QChar::isLowSurrogate(*from)) {
                const char32_t c = QChar::surrogateToUcs4(u, *from++);
                *out++ = uchar(0xf0 | (c >> 18));
                *out++ = uchar(0x80 | ((c >> 12) & 0x3f));
                *out++ = uchar(0x80 | ((c >> 6) & 0x3f));
                *out++ = uchar(0x80 | (c & 0x3f));
            } else {
                // A lone surrogate has no UTF-8: it goes as an escape, as Qt writes it.
                *out++ = '\\';
                *out++ = 'u';
                *out++ = hexDigits[u >> 12];
                *out++ = hexDigits[(u >> 8) & 0xf];
                *out++ = hexDigits[(u >> 4) & 0xf];
                *out++ = hexDigits[u & 0xf];
            }
        }
        m_size += out - start;
    }
    raw('"');
}

} // namespace

QByteArray compactJson(const QJsonObject& object)
{
    Writer writer;
    writer.object(object);
    return writer.finish();
}

} // namespace KemWebSocket

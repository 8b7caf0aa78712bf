// Incremental UTF-8 validation (internal), for texts that arrive in pieces: a code point may be
// split across frames and reads, and the first byte that cannot belong to valid UTF-8 (an
// overlong form, a surrogate, a code point past U+10FFFF, a stray continuation byte) is found as
// soon as it arrives. A plain value; any thread, one text at a time.
#pragma once

#include <QtGlobal>

#include <cstring>

namespace KemWebSocket {

class Utf8Validator
{
public:
    /// Checks \a size more bytes of the text; false at the first invalid one (and from then on).
    bool feed(const uchar* bytes, qsizetype size)
    {
        if (m_failed) {
            return false;
        }
        qsizetype i = 0;
        while (i < size) {
            if (m_need == 0) {
                // ASCII, eight bytes at a time.
                while (i + 8 <= size) {
                    quint64 word;
                    std::memcpy(&word, bytes + i, 8);
                    if (word & 0x8080808080808080ULL) {
                        break;
                    }
                    i += 8;
                }
                if (i == size) {
                    break;
                }
                const uchar lead = bytes[i++];
                if (lead < 0x80) {
                    continue;
                }
                if (!begin(lead)) {
                    m_failed = true;
                    return false;
                }
                continue;
            }
            const uchar next = bytes[i++];
            if (next < m_low || next > m_high) {
                m_failed = true;
                return false;
            }
            m_low = 0x80;
            m_high = 0xBF;
            --m_need;
        }
        return true;
    }

    /// Whether what was fed ends at a code point's end: a whole text is valid when every feed()
    /// answered true and this answers true.
    bool isComplete() const { return !m_failed && m_need == 0; }

    /// Starts a new text.
    void reset() { *this = Utf8Validator(); }

private:
    // The continuation bytes a lead byte asks for, and the range the first of them must be in
    // (RFC 3629's table: no overlong forms, no surrogates, nothing past U+10FFFF).
    bool begin(uchar lead)
    {
        m_low = 0x80;
        m_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            m_need = 1;
        } else if (lead == 0xE0) {
            m_need = 2;
            m_low = 0xA0;
        } else if (lead == 0xED) {
            m_need = 2;
            m_high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            m_need = 2;
        } else if (lead == 0xF0) {
            m_need = 3;
            m_low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            m_need = 3;
        } else if (lead == 0xF4) {
            m_need = 3;
            m_high = 0x8F;
        } else {
            return false;
        }
        return true;
    }

    int m_need = 0; // continuation bytes still to come
    uchar m_low = 0x80;
    uchar m_high = 0xBF;
    bool m_failed = false;
};

} // namespace KemWebSocket

/*
 * Converts between Windows-1252 bytes and UTF-8 one character at a time, with a Unicode code point
 * as the step between. Decoding indexes a 32-entry table for bytes 0x80..0x9F, and encoding
 * searches the same table backwards, so the two directions agree.
 */
#include "cp1252.h"

#include <cstdint>

namespace orvo {
namespace {

// Code points of bytes 0x80..0x9F; the rest of the page equals Latin-1.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Three bytes are enough for the page, whose highest code point is 0x2122; 0x20AC becomes
        // E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char toByte(char32_t cp) {
    // Code points 0x80..0x9F must go through the table: 0x81 is in it and keeps its number, but
    // 0x80 is not and gives '?'.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (int i = 0; i < 32; ++i) {
        if (kHighControls[i] == cp) return static_cast<char>(0x80 + i);
    }
    return '?';
}

}  // namespace

bool cp1252Holds(char32_t cp) {
    // '?' is also toByte's failure result, so the real question mark has to be accepted first.
    return cp == '?' || toByte(cp) != '?';
}

std::string cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char c : bytes) {
        auto b = static_cast<std::uint8_t>(c);
        appendUtf8(out, b >= 0x80 && b < 0xA0 ? kHighControls[b - 0x80] : char32_t{b});
    }
    return out;
}

std::string utf8ToCp1252(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<std::uint8_t>(text[i]);
        char32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            // Decoding a four-byte character whole turns it into one '?' instead of four.
            cp = b & 0x07;
            len = 4;
        } else {
            out.push_back('?');
            ++i;
            continue;
        }
        // The length test comes first, so the loop cannot read past the end of the text.
        bool ok = i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto cb = static_cast<std::uint8_t>(text[i + k]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (cb & 0x3F);
            }
        }
        if (!ok) {
            out.push_back('?');
            // Only the lead byte is skipped, so what follows is read afresh: E2 41 gives "?A".
            ++i;
            continue;
        }
        out.push_back(toByte(cp));
        i += len;
    }
    return out;
}

}  // namespace orvo

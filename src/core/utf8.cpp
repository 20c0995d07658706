#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tl {
std::optional<Utf8Fault> check_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII go eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad_at = 0;
        std::size_t width = utf8_sequence(p + i, n - i, bad_at);
        if (width == 0) return Utf8Fault{i, bad_at};
        i += width;
    }
    return std::nullopt;
}

std::string utf8_error_text(const Utf8Fault& f) {
    if (f.error_len == 0) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.error_len,
                       f.valid_up_to);
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto fault = check_utf8(s);
        if (!fault) {
            out += s;
            break;
        }
        out += s.substr(0, fault->valid_up_to);
        out += "\xEF\xBF\xBD";
        if (fault->error_len == 0) break;
        s.remove_prefix(fault->valid_up_to + fault->error_len);
    }
    return out;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_whitespace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_end_whitespace(std::string_view s) {
    while (!s.empty()) {
        // Back to the lead byte of the last code point.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!is_unicode_whitespace(next_code_point(s, i))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace tl

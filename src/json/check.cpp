#include "json/check.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/utf8.hpp"
#include "json/json.hpp"

namespace tl::lsp::check {
namespace {

using Byte = unsigned char;

bool is_ws(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const Byte* skip_ws(const Byte* p, const Byte* end) {
    while (p < end && is_ws(*p)) ++p;
    return p;
}

// The letters that may follow a backslash on their own (not \u).
constexpr std::array<bool, 256> short_escapes = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("\"\\/bfnrt")) t[static_cast<Byte>(c)] = true;
    return t;
}();

// Steps over the short escapes among the marked bytes of one block of `width` bytes at `p`
// (`all` marks every byte to look at, `bs` the backslashes among them): the offset of the first
// byte to stop at, or one at or past `width` when the block holds none. Source text has an escape
// every few bytes, so this saves loading the block again after each. `solidus` is set at an
// escaped solidus, the one short escape that the compact form does not write.
inline unsigned step_block(const Byte* p, unsigned all, unsigned bs, unsigned width, bool& escaped, bool& solidus) {
    unsigned i = static_cast<unsigned>(std::countr_zero(all));
    while (((bs >> i) & 1) != 0 && short_escapes[p[i + 1]]) {
        escaped = true;
        solidus = solidus || p[i + 1] == '/';
        i += 2;
        unsigned rest = i < width ? all & (~0u << i) : 0;
        if (rest == 0) return std::max(i, width);
        i = static_cast<unsigned>(std::countr_zero(rest));
    }
    return i;
}

// The first byte at or after `p` that a string scan must stop at: a quote, a control byte, a byte
// of a multi-byte character or a backslash that does not start a short escape; `end` when there
// is none. Short escapes (\" \\ \n and the like) are stepped over here, and `escaped` set
// (`solidus` too at an escaped solidus).
const Byte* next_special(const Byte* p, const Byte* end, bool& escaped, bool& solidus) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    // One byte more than the block, for the letter after a backslash in its last byte.
    while (end - p > 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // max(v, 0x1F) == 0x1F exactly for the bytes 0x00..0x1F; the high bit of a byte is
        // already the mark of a non-ASCII one.
        __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
        auto bs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
        auto all = bs | static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stops, v)));
        if (all == 0) {
            p += 16;
            continue;
        }
        unsigned i = step_block(p, all, bs, 16, escaped, solidus);
        p += i;
        if (i < 16) return p;
    }
#endif
    while (p < end) {
        Byte c = *p;
        if (c == '\\' && end - p >= 2 && short_escapes[p[1]]) {
            escaped = true;
            solidus = solidus || p[1] == '/';
            p += 2;
            continue;
        }
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    return p;
}

#if defined(__x86_64__) && defined(__GNUC__)
// next_special sixty-four bytes at a time, on processors that have AVX2 (checked at start). Source
// text has an escape every dozen bytes or so, so instead of stopping at each backslash this works
// out at once which bytes of a block are escaped: a backslash escapes the byte after it unless it
// is itself escaped, which comes down to the parity of each run of backslashes (found with one
// addition across the block, the carry out telling whether the next block starts escaped).
__attribute__((target("avx2"))) inline std::uint64_t mask64(__m256i lo, __m256i hi) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32);
}

// The bytes that may follow a backslash on their own (" \\ / b f n r t), by two table lookups:
// one on the low half of each byte, giving the high halves that complete a letter of the set, one
// on the high half, giving its own bit.
__attribute__((target("avx2"))) inline __m256i short_escape_letters(__m256i v) {
    // High halves 2, 5, 6 and 7 are bits 1, 2, 4 and 8.
    const __m256i by_low = _mm256_setr_epi8(0, 0, 1 | 4 | 8, 0, 8, 0, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1,  //
                                            0, 0, 1 | 4 | 8, 0, 8, 0, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1);
    const __m256i by_high = _mm256_setr_epi8(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i low = _mm256_shuffle_epi8(by_low, _mm256_and_si256(v, nibble));
    __m256i high = _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
    return _mm256_xor_si256(none, _mm256_set1_epi8(-1));
}

__attribute__((target("avx2"))) const Byte* next_special_avx2(const Byte* p, const Byte* end, bool& escaped,
                                                             bool& solidus) {
    constexpr std::uint64_t even = 0x5555555555555555ULL;
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i control = _mm256_set1_epi8(0x1F);
    // Whether the first byte of the next block is escaped by a backslash at the end of this one.
    std::uint64_t carry = 0;
    while (end - p >= 64) {
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        std::uint64_t bs = mask64(_mm256_cmpeq_epi8(lo, backslash), _mm256_cmpeq_epi8(hi, backslash));
        std::uint64_t quotes = mask64(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
        // max(v, 0x1F) == 0x1F exactly for the bytes 0x00..0x1F; the high bit of a byte is
        // already the mark of a non-ASCII one.
        std::uint64_t odd = mask64(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(lo, control), control), lo),
                                   _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(hi, control), control), hi));
        if ((bs | quotes | odd | carry) == 0) {
            p += 64;
            continue;
        }
        std::uint64_t starts = bs & ~carry;
        std::uint64_t follows = (starts << 1) | carry;
        std::uint64_t odd_run_starts = starts & ~even & ~follows;
        std::uint64_t even_runs = 0;
        std::uint64_t carry_out = __builtin_add_overflow(odd_run_starts, starts, &even_runs) ? 1 : 0;
        std::uint64_t esc = (even ^ (even_runs << 1)) & follows;
        std::uint64_t letters = mask64(short_escape_letters(lo), short_escape_letters(hi));
        // An escaped byte that is not a short escape letter (a \u, or an error) stops at its
        // backslash, which for the first byte stands at the end of the block before.
        std::uint64_t bad = esc & ~letters;
        if ((bad & 1) != 0) {
            escaped = true;
            return p - 1;
        }
        std::uint64_t stops = ((quotes | odd) & ~esc) | (bad >> 1);
        // Escaped solidi, of which only those before the stop belong to this string.
        std::uint64_t slashes = esc & mask64(_mm256_cmpeq_epi8(lo, slash), _mm256_cmpeq_epi8(hi, slash));
        if (stops != 0) {
            unsigned i = static_cast<unsigned>(std::countr_zero(stops));
            std::uint64_t before = (std::uint64_t{1} << i) - 1;
            if ((bs & before) != 0 || carry != 0) escaped = true;
            if ((slashes & before) != 0) solidus = true;
            return p + i;
        }
        if (bs != 0 || carry != 0) escaped = true;
        if (slashes != 0) solidus = true;
        carry = carry_out;
        p += 64;
    }
    // The rest is looked at from the backslash whose letter starts it.
    if (carry != 0) --p;
    return next_special(p, end, escaped, solidus);
}

const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

const Byte* find_special(const Byte* p, const Byte* end, bool& escaped, bool& solidus) {
    return has_avx2 ? next_special_avx2(p, end, escaped, solidus) : next_special(p, end, escaped, solidus);
}
#else
const Byte* find_special(const Byte* p, const Byte* end, bool& escaped, bool& solidus) {
    return next_special(p, end, escaped, solidus);
}
#endif

int hex_digit(Byte c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<Byte>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Four hex digits at `p` (bounds checked by the caller): their value, or -1.
int hex4(const Byte* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// One well-formed UTF-8 character of two to four bytes at `p`: the byte after it, or nullptr.
const Byte* utf8_char(const Byte* p, const Byte* end) {
    std::size_t bad_at = 0;
    std::size_t width = utf8_sequence(p, static_cast<std::size_t>(end - p), bad_at);
    return width == 0 ? nullptr : p + width;
}

// Whether `\uXXXX` with the four hex digits at `hex` is how the compact form writes its character:
// a control character with no short escape of its own (so the digits are 000X or 001X), the last
// digit in lower case.
bool compact_unicode_escape(const Byte* hex, int cp) {
    if (cp >= 0x20 || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t') return false;
    return !(hex[3] >= 'A' && hex[3] <= 'F');
}

// `p` at an opening quote: the byte after the closing one, or nullptr. `escaped` is set when the
// string holds a backslash, and `compact` cleared when it holds an escape the compact form does
// not write (an escaped solidus, a \u escape of a character written as it is or with a short
// escape, upper-case hex).
const Byte* string(const Byte* p, const Byte* end, bool& escaped, bool& compact) {
    ++p;
    bool solidus = false;
    for (;;) {
        p = find_special(p, end, escaped, solidus);
        if (p == end) return nullptr;
        Byte c = *p;
        if (c == '"') {
            if (solidus) compact = false;
            return p + 1;
        }
        if (c == '\\') {
            // Not a short escape: \uXXXX or nothing.
            escaped = true;
            if (end - p < 6 || p[1] != 'u') return nullptr;
            int cp = hex4(p + 2);
            if (cp < 0) return nullptr;
            if (compact && !compact_unicode_escape(p + 2, cp)) compact = false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // Only a whole surrogate pair is surely what the parser takes.
                if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return nullptr;
                int low = hex4(p + 8);
                if (low < 0xDC00 || low > 0xDFFF) return nullptr;
                p += 12;
            } else {
                p += 6;
            }
            continue;
        }
        if (c < 0x20) return nullptr;
        p = utf8_char(p, end);
        if (p == nullptr) return nullptr;
    }
}

bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

// `p` at '-' or a digit: the byte after the number, or nullptr. `compact` is cleared unless the
// compact form writes the number as it stands: an integer the parser keeps as one (at most 18
// digits, so surely within 64 bits, and not -0, which reads as a double), or a double spelt as the
// writer spells it.
const Byte* number(const Byte* p, const Byte* end, bool& compact) {
    const Byte* start = p;
    if (*p == '-') ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    if (*p == '0') {
        ++p;
    } else {
        while (p < end && is_digit(*p)) ++p;
    }
    bool integer = true;
    if (p < end && *p == '.') {
        integer = false;
        ++p;
        if (p == end || !is_digit(*p)) return nullptr;
        while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const Byte* digits = p;
        if (p == end || !is_digit(*p)) return nullptr;
        while (p < end && is_digit(*p)) ++p;
        // The parser refuses an exponent it cannot hold even where the value is plain (0e99999...).
        if (p - digits > 3) return nullptr;
    }
    // Long numbers are rare and the parser's limits on them are its own.
    if (p - start > 64) return nullptr;
    if (integer && (p - start > (*start == '-' ? 19 : 18) || (p - start == 2 && start[0] == '-' && start[1] == '0'))) {
        compact = false;
    }
    // Up to 18 digits fit any integer type the parser picks. Beyond that, or with a fraction or an
    // exponent, the value becomes a double, and one out of its range is the reader's error (or, when
    // tiny, a judgement call): only a number that converts cleanly is surely fine.
    if (!integer || p - start > 18) {
        double d = 0;
        const auto* first = reinterpret_cast<const char*>(start);
        const auto* last = reinterpret_cast<const char*>(p);
        auto r = std::from_chars(first, last, d);
        if (r.ec != std::errc{} || r.ptr != last) return nullptr;
        if (compact && !integer) {
            DoubleText buf;
            compact = double_text(d, buf) == std::string_view(first, static_cast<std::size_t>(last - first));
        }
    }
    return p;
}

const Byte* literal(const Byte* p, const Byte* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
        return nullptr;
    }
    return p + word.size();
}

}  // namespace

std::size_t value(std::string_view t, std::size_t pos, std::optional<std::vector<MemberAt>>* members,
                  bool* compact_out) {
    const Byte* const begin = reinterpret_cast<const Byte*>(t.data());
    const Byte* const end = begin + t.size();
    if (compact_out) *compact_out = false;
    if (pos >= t.size()) return npos;
    const Byte* p = begin + pos;

    // What each open container is: a set bit for an object.
    static_assert(max_depth <= 128);
    std::uint64_t objects[2] = {0, 0};
    auto is_object = [&objects](std::size_t level) { return ((objects[level / 64] >> (level % 64)) & 1) != 0; };
    std::size_t depth = 0;
    // The members of the value itself, when it is an object and they are still being noted. Room
    // for the few members of a typical request at once, not grown one by one.
    std::vector<MemberAt> noted;
    bool noting = members != nullptr && *p == '{';
    if (members) members->reset();
    if (noting) noted.reserve(8);

    // Whether the text is, byte for byte, what the compact form of its value would be. Whitespace
    // between tokens, an escape the compact form does not write, a number it writes otherwise or
    // a member name given twice in one object says no.
    bool compact = compact_out != nullptr;
    // The member names of the objects open at the moment, to find one given twice: in the compact
    // form two names are the same exactly when their texts are. Per thread, as the check never
    // waits; objects with many members are left to the parser.
    thread_local std::vector<std::string_view> names;
    std::size_t names_from[max_depth];
    constexpr std::size_t max_compared_names = 32;
    if (compact) names.clear();
    auto ws = [&compact, end](const Byte* q) {
        const Byte* after = skip_ws(q, end);
        if (after != q) compact = false;
        return after;
    };

    auto offset = [begin](const Byte* q) { return static_cast<std::size_t>(q - begin); };

    for (;;) {
        // A value starts at `p`.
        if (p == end) return npos;
        switch (*p) {
            case '"': {
                bool escaped = false;
                p = string(p, end, escaped, compact);
                break;
            }
            case '{':
            case '[': {
                if (depth == max_depth) return npos;
                bool object = *p == '{';
                std::uint64_t bit = std::uint64_t{1} << (depth % 64);
                objects[depth / 64] = object ? objects[depth / 64] | bit : objects[depth / 64] & ~bit;
                if (compact) names_from[depth] = names.size();
                ++depth;
                p = ws(p + 1);
                if (p == end) return npos;
                if (*p == (object ? '}' : ']')) {
                    ++p;
                    --depth;
                    break;
                }
                if (!object) continue;
                goto member;
            }
            case 't': p = literal(p, end, "true"); break;
            case 'f': p = literal(p, end, "false"); break;
            case 'n': p = literal(p, end, "null"); break;
            default:
                if (*p == '-' || is_digit(*p)) {
                    p = number(p, end, compact);
                    break;
                }
                return npos;
        }
        if (p == nullptr) return npos;

        // A value ended just before `p`: close containers and find where the next one starts.
        for (;;) {
            if (depth == 0) {
                if (noting) *members = std::move(noted);
                if (compact_out) *compact_out = compact;
                if (names.capacity() > 1024) std::vector<std::string_view>().swap(names);
                return offset(p);
            }
            if (depth == 1 && noting) noted.back().value_end = offset(p);
            p = ws(p);
            if (p == end) return npos;
            const bool object = is_object(depth - 1);
            if (*p == ',') {
                p = ws(p + 1);
                if (object) goto member;
                break;
            }
            if (*p != (object ? '}' : ']')) return npos;
            ++p;
            --depth;
            if (compact) names.resize(names_from[depth]);
        }
        continue;

    member:
        // `p` at the quote of a member name.
        {
            if (p == end || *p != '"') return npos;
            const Byte* name = p;
            bool escaped = false;
            p = string(p, end, escaped, compact);
            if (p == nullptr) return npos;
            if (compact) {
                std::string_view text(reinterpret_cast<const char*>(name), static_cast<std::size_t>(p - name));
                const std::size_t from = names_from[depth - 1];
                if (names.size() - from == max_compared_names) {
                    compact = false;
                } else {
                    for (std::size_t i = from; i < names.size(); ++i) {
                        if (names[i] == text) compact = false;
                    }
                    names.push_back(text);
                }
            }
            if (depth == 1 && noting) {
                if (escaped || noted.size() == max_noted_members) {
                    noting = false;
                } else {
                    noted.push_back(MemberAt{offset(name + 1), static_cast<std::size_t>(p - name) - 2, 0, 0});
                }
            }
            p = ws(p);
            if (p == end || *p != ':') return npos;
            p = ws(p + 1);
            if (depth == 1 && noting) noted.back().value_begin = offset(p);
        }
    }
}

}  // namespace tl::lsp::check

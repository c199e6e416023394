// The generator's check of notes: a small iterative JSON validator. Nesting
// depth costs one byte of heap a level, never stack. Plain string bytes, the
// bulk of most notes, are skipped 16 at a time on the host (SSE2) and a
// machine word (4 bytes) at a time on the 32-bit device, falling back to
// one table look-up a byte near anything that needs a closer look (a measured reason to have our own:
// the general parsers took four to ten times as long).
#include "hostplatform/json_check.h"

#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <string>

#include "hostplatform/hex_digit.h"

namespace {

// What each byte is, in one table: one look-up answers the scans' questions.
enum : unsigned char {
    plain = 1,  // may stand in a string as it is: not '"', '\\', a control
                // character or the start of a multi-byte UTF-8 sequence
    space = 2,  // white space between tokens
    digit = 4,
};
struct byte_table {
    unsigned char kind[256];
    constexpr byte_table() : kind()
    {
        for (int c = 0x20; c < 0x80; c++)
            kind[c] = c != '"' && c != '\\' ? plain : 0;
        for (int c = '0'; c <= '9'; c++)
            kind[c] |= digit;
        for (int c : {' ', '\t', '\n', '\r'})
            kind[c] |= space;
    }
    bool is(char c, unsigned char what) const { return (kind[static_cast<unsigned char>(c)] & what) != 0; }
};
constexpr byte_table bytes;

#if !defined(__SSE2__)
// The same test for a machine word of bytes at once, with the usual bit
// trick: a byte below n (n <= 0x80) sets its top bit in w - n, and a byte
// equal to c is one below 1 in w ^ c. Only bytes below 0x80 are tested that
// way (w's own top bits mark the rest), and a borrow can mark a byte wrongly
// only above one marked rightly: the lowest mark is exact.
typedef uintptr_t word;
constexpr word ones = ~word(0) / 0xff;  // 0x01 in every byte
constexpr word tops = ones * 0x80;      // the top bit of every byte

// The top bits of the bytes of w that are not plain.
word marks(word w)
{
    return ((w - ones * 0x20)                 // control characters
            | ((w ^ (ones * '"')) - ones)     // '"'
            | ((w ^ (ones * '\\')) - ones)    // '\\'
            | w)                              // 0x80 and above
           & tops;
}
#endif

// At the first byte of a string's contents: the end of its run of plain
// bytes, read 16 at a time where the machine compares 16 bytes at once
// (SSE2 on the host: one signed comparison finds both the control
// characters and the bytes from 0x80 on), else a word at a time.
#if defined(__SSE2__)
const char *skip_plain(const char *at, const char *end)
{
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - at >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        __m128i marked = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (int found = _mm_movemask_epi8(marked); found != 0)
            return at + __builtin_ctz(static_cast<unsigned int>(found));
        at += 16;
    }
    while (at < end && bytes.is(*at, plain))
        at++;
    return at;
}
#else
const char *skip_plain(const char *at, const char *end)
{
    for (size_t words = static_cast<size_t>(end - at) / sizeof(word); words > 0; words--) {
        word w;
        memcpy(&w, at, sizeof w);  // an unaligned load, fine on both machines
        word marked = marks(w);
        if (marked != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return at + __builtin_ctzl(marked) / 8;  // the lowest byte comes first in memory
#else
            break;
#endif
        }
        at += sizeof w;
    }
    while (at < end && bytes.is(*at, plain))
        at++;
    return at;
}

#endif

bool is_digit(char c)
{
    return bytes.is(c, digit);
}

struct cursor {
    const char *at;
    const char *end;

    bool more() const { return at < end; }
    void skip_space()
    {
        while (at < end && bytes.is(*at, space))
            at++;
    }
};

// Reads the four hex digits of a \u escape; -1 when they are not.
long read_hex4(cursor &in)
{
    if (in.end - in.at < 4)
        return -1;
    long value = 0;
    for (int i = 0; i < 4; i++) {
        int digit = hex_digit(in.at[i]);
        if (digit < 0)
            return -1;
        value = value << 4 | digit;
    }
    in.at += 4;
    return value;
}

// After the backslash of an escape.
bool check_escape(cursor &in)
{
    if (!in.more())
        return false;
    char kind = *in.at++;
    switch (kind) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
    case 'u':
        break;
    default:
        return false;
    }
    long unit = read_hex4(in);
    if (unit < 0 || (unit >= 0xdc00 && unit <= 0xdfff))
        return false;  // not hex, or a low surrogate alone
    if (unit < 0xd800 || unit > 0xdbff)
        return true;
    // A high surrogate must be followed by an escaped low one.
    if (in.end - in.at < 2 || in.at[0] != '\\' || in.at[1] != 'u')
        return false;
    in.at += 2;
    long low = read_hex4(in);
    return low >= 0xdc00 && low <= 0xdfff;
}

// One UTF-8 sequence starting with a byte >= 0x80 (RFC 3629: no overlong
// forms, no surrogates, nothing beyond U+10FFFF).
bool check_utf8(cursor &in)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in.at);
    size_t left = static_cast<size_t>(in.end - in.at);
    unsigned char lead = p[0];
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;  // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f;
    } else {
        return false;
    }
    if (left < length || p[1] < low || p[1] > high)
        return false;
    for (size_t i = 2; i < length; i++) {
        if (p[i] < 0x80 || p[i] > 0xbf)
            return false;
    }
    in.at += length;
    return true;
}

// At the opening quote.
bool check_string(cursor &in)
{
    in.at++;
    for (;;) {
        in.at = skip_plain(in.at, in.end);
        if (!in.more())
            return false;
        unsigned char c = static_cast<unsigned char>(*in.at);
        if (c == '"') {
            in.at++;
            return true;
        }
        if (c == '\\') {
            in.at++;
            if (!check_escape(in))
                return false;
        } else if (c < 0x20 || !check_utf8(in)) {
            return false;
        }
    }
}

bool check_digits(cursor &in)
{
    const char *start = in.at;
    while (in.more() && is_digit(*in.at))
        in.at++;
    return in.at > start;
}

bool check_number(cursor &in)
{
    if (*in.at == '-')
        in.at++;
    if (!in.more())
        return false;
    if (*in.at == '0')
        in.at++;
    else if (!check_digits(in))
        return false;
    if (in.more() && *in.at == '.') {
        in.at++;
        if (!check_digits(in))
            return false;
    }
    if (in.more() && (*in.at == 'e' || *in.at == 'E')) {
        in.at++;
        if (in.more() && (*in.at == '+' || *in.at == '-'))
            in.at++;
        if (!check_digits(in))
            return false;
    }
    return true;
}

// A literal of a known length, so that the comparison is a load or two.
template <size_t size>
bool check_word(cursor &in, const char (&literal)[size])
{
    const size_t length = size - 1;
    if (static_cast<size_t>(in.end - in.at) < length || memcmp(in.at, literal, length) != 0)
        return false;
    in.at += length;
    return true;
}

// A scalar value, or false.
bool check_scalar(cursor &in)
{
    char c = *in.at;
    if (c == '"')
        return check_string(in);
    if (c == '-' || is_digit(c))
        return check_number(in);
    if (c == 't')
        return check_word(in, "true");
    if (c == 'f')
        return check_word(in, "false");
    return check_word(in, "null");
}

// A member's name and its colon, with white space around them.
bool check_key(cursor &in)
{
    in.skip_space();
    if (!in.more() || *in.at != '"' || !check_string(in))
        return false;
    in.skip_space();
    if (!in.more() || *in.at != ':')
        return false;
    in.at++;
    return true;
}

} // namespace

bool json_is_one_value(const char *text, size_t length)
{
    std::string open;  // the closers of the containers open, innermost last
    cursor in{text, text + length};
    for (;;) {
        // A value: a container opens, or a scalar (or an empty container)
        // is read whole.
        in.skip_space();
        if (!in.more())
            return false;
        char c = *in.at;
        if (c == '{' || c == '[') {
            char closer = c == '{' ? '}' : ']';
            in.at++;
            in.skip_space();
            if (!in.more() || *in.at != closer) {
                open.push_back(closer);
                if (c == '{' && !check_key(in))
                    return false;
                continue;
            }
            in.at++;
        } else if (!check_scalar(in)) {
            return false;
        }
        // After a value: the containers that close here, then a comma (and
        // in an object the next name) or the end of the text.
        for (;;) {
            in.skip_space();
            if (open.empty())
                return !in.more();
            if (!in.more())
                return false;
            if (*in.at != open.back())
                break;
            in.at++;
            open.pop_back();
        }
        if (*in.at != ',')
            return false;
        in.at++;
        if (open.back() == '}' && !check_key(in))
            return false;
    }
}

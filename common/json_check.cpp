// The generator's check of notes: a small iterative JSON validator. Nesting
// depth costs one byte of heap a level, never stack. Plain string bytes, the
// bulk of most notes, are passed over by the byte scan (byte_scan.h: 16 at
// a time on the host, a machine word at a time on the device), everything
// else a byte at a time (a measured reason to have our own: the general
// parsers took four to ten times as long).
#include "common/json_check.h"

#include <string.h>

#include <string>

#include "common/byte_scan.h"
#include "common/hex_digit.h"

namespace {

// What each byte is, in one table: one look-up answers the scans' questions.
enum : unsigned char {
    space = 1,  // white space between tokens
    digit = 2,
};
struct byte_table {
    unsigned char kind[256];
    constexpr byte_table() : kind()
    {
        for (int c = '0'; c <= '9'; c++)
            kind[c] |= digit;
        for (int c : {' ', '\t', '\n', '\r'})
            kind[c] |= space;
    }
    bool is(char c, unsigned char what) const { return (kind[static_cast<unsigned char>(c)] & what) != 0; }
};
constexpr byte_table bytes;

// Where a run of plain string bytes ends: at '"', '\\', a control character
// or the start of a multi-byte UTF-8 sequence (each needs a closer look).
constexpr byte_set string_stops{{'"', '\\', '\\'}, true, true};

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
        in.at = scan_to<string_stops>(in.at, in.end);  // the plain bytes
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

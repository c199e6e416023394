// The generator's check of notes: a small iterative JSON validator. Nesting
// depth costs one byte of heap a level, never stack. Plain string bytes are
// skipped with one table look-up each, which keeps the check at the speed of
// a copy for the usual notes (a measured reason to have our own: the general
// parsers took four to ten times as long).
#include "hostplatform/json_check.h"

#include <stdint.h>
#include <string.h>

#include <string>

#include "hostplatform/hex_digit.h"

namespace {

// Bytes that may stand in a string as they are: not '"', '\\', a control
// character or the start of a multi-byte UTF-8 sequence.
struct plain_table {
    bool plain[256];
    constexpr plain_table() : plain()
    {
        for (int c = 0x20; c < 0x80; c++)
            plain[c] = c != '"' && c != '\\';
    }
};
constexpr plain_table string_bytes;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

struct cursor {
    const char *at;
    const char *end;

    bool more() const { return at < end; }
    void skip_space()
    {
        while (at < end && is_space(*at))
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
    if (strchr("\"\\/bfnrt", kind) != nullptr && kind != '\0')
        return true;
    if (kind != 'u')
        return false;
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
        const char *at = in.at;
        while (at < in.end && string_bytes.plain[static_cast<unsigned char>(*at)])
            at++;
        in.at = at;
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

bool check_word(cursor &in, const char *word)
{
    size_t length = strlen(word);
    if (static_cast<size_t>(in.end - in.at) < length || memcmp(in.at, word, length) != 0)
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
    return check_word(in, c == 't' ? "true" : c == 'f' ? "false" : "null");
}

} // namespace

bool json_is_one_value(const char *text, size_t length)
{
    enum { want_value, want_key, after_value } state = want_value;
    std::string open;  // the containers open, innermost last: '{' or '['
    cursor in{text, text + length};
    for (;;) {
        in.skip_space();
        if (state == after_value) {
            if (open.empty())
                return !in.more();
            if (!in.more())
                return false;
            char closer = open.back() == '{' ? '}' : ']';
            if (*in.at == closer) {
                in.at++;
                open.pop_back();
            } else if (*in.at == ',') {
                in.at++;
                state = open.back() == '{' ? want_key : want_value;
            } else {
                return false;
            }
            continue;
        }
        if (!in.more())
            return false;
        if (state == want_key) {
            if (*in.at != '"' || !check_string(in))
                return false;
            in.skip_space();
            if (!in.more() || *in.at != ':')
                return false;
            in.at++;
            state = want_value;
            continue;
        }
        // want_value
        char c = *in.at;
        if (c == '{' || c == '[') {
            in.at++;
            in.skip_space();
            char closer = c == '{' ? '}' : ']';
            if (in.more() && *in.at == closer) {
                in.at++;
                state = after_value;
            } else {
                open.push_back(c);
                state = c == '{' ? want_key : want_value;
            }
            continue;
        }
        if (!check_scalar(in))
            return false;
        state = after_value;
    }
}

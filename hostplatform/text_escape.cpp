// The escapes of the store's texts, both ways.
#include "hostplatform/text_escape.h"

#include "common/hex_digit.h"

// Emits two bytes for backslash, newline, return and tab, and four for any other byte; decode_text
// reads both forms back.
void put_escape(text_out &out, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    if (c == '\\' || c == '\n' || c == '\r' || c == '\t') {
        const char escape[2] = {'\\', c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't'};
        out.put(escape, 2);
        return;
    }
    // The unsigned byte keeps both indexes within 0 to 15: 0x1b gives hex[1] and hex[11], so \x1b.
    const char escape[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
    out.put(escape, 4);
}

bool decode_text(std::string_view escaped, char *out)
{
    for (size_t i = 0; i < escaped.size(); i++) {
        char c = escaped[i];
        if (c != '\\') {
            *out++ = c;
            continue;
        }
        // A backslash that ends the text yields NUL here, which matches no escape, so low stays -1
        // and decoding fails.
        char kind = ++i < escaped.size() ? escaped[i] : '\0';
        if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
            *out++ = kind == '\\' ? '\\' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t';
            continue;
        }
        // Both digits must lie inside the text before either is read.
        int high = kind == 'x' && i + 2 < escaped.size() ? hex_digit(escaped[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(escaped[i + 2]) : -1;
        if (low < 0 || (high | low) == 0)
            return false;  // not an escape, or an escaped NUL
        *out++ = static_cast<char>(high << 4 | low);
        i += 2;
    }
    *out = '\0';
    return true;
}

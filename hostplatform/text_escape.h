// The escapes of a text in the store's file. A backslash, control
// characters and DEL are written as \\, \n, \r, \t or \xHH (never \x00);
// every other byte stands as it is, so that a text can never end its line
// early or forge another member.
#ifndef HOSTPLATFORM_TEXT_ESCAPE_H
#define HOSTPLATFORM_TEXT_ESCAPE_H

#include <stddef.h>

#include <string_view>

#include "common/byte_scan.h"
#include "hostplatform/text_out.h"

// The bytes written as an escape: control characters, '\\' and DEL.
constexpr byte_set text_escapes{{'\\', 0x7f, 0x7f}, true, false};

// Writes the escape of the byte c, one of text_escapes.
void put_escape(text_out &out, unsigned char c);

// Writes the length bytes of text to out, escaped; runs of plain bytes are
// copied whole. (Inline: it is the writing of every text of a save.)
inline void put_escaped(text_out &out, const char *text, size_t length)
{
    const char *end = text + length;
    for (const char *run = text;;) {
        const char *at = scan_to<text_escapes>(run, end);
        out.put(run, static_cast<size_t>(at - run));
        if (at == end)
            return;
        put_escape(out, static_cast<unsigned char>(*at));
        run = at + 1;
    }
}

// Decodes an escaped text into out, which has space for as many bytes and a
// NUL (a decoded text is never longer); false when it is malformed.
bool decode_text(std::string_view escaped, char *out);

#endif

// The escapes of a text in the store's file. A backslash, control
// characters and DEL are written as \\, \n, \r, \t or \xHH (never \x00);
// every other byte stands as it is, so that a text can never end its line
// early or forge another member.
#ifndef HOSTPLATFORM_TEXT_ESCAPE_H
#define HOSTPLATFORM_TEXT_ESCAPE_H

#include <stddef.h>

#include <string_view>

#include "hostplatform/text_out.h"

// Writes the length bytes of text to out, escaped; runs of plain bytes are
// copied whole.
void put_escaped(text_out &out, const char *text, size_t length);

// Decodes an escaped text into out, which has room for as many bytes and a
// NUL (a decoded text is never longer); false when it is malformed.
bool decode_text(std::string_view escaped, char *out);

#endif

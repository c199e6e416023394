/* Checks that a text is exactly one JSON value (RFC 8259), with optional
 * white space around it. Strings must be valid UTF-8 and their \u escapes
 * valid UTF-16 (surrogates in pairs). A byte order mark is not allowed: a
 * note is copied into an array verbatim, where one would be invalid. */
#ifndef COMMON_JSON_CHECK_H
#define COMMON_JSON_CHECK_H

#include <stddef.h>

bool json_is_one_value(const char *text, size_t length);

#endif

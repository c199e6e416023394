// The text format of the host store: writing a record as text and parsing
// one back. The file itself (opening, reading lines, replacing it) is
// store_file's business.
#ifndef HOSTPLATFORM_STORE_TEXT_H
#define HOSTPLATFORM_STORE_TEXT_H

#include <string>

#include "hostplatform/store_file.h"
#include "platform/config_store.h"

// The record as the text of a whole file. Throws std::bad_alloc.
std::string format_record(const config_desc_entry *table, void *record);

// Parses the lines of a file into record (zero-filled, of the table's size).
// Returns CONFIG_OK, CONFIG_OK_DEFAULTED when members were missing (left
// zero), or a failure status; on failure the record may hold lists that
// the caller releases with it.
int parse_record(const config_desc_entry *table, line_reader &lines, void *record);

#endif

// The text format of the host store: writing a record as text, a buffer at
// a time into a sink (a file being saved, or a text in memory), and parsing
// one back from a source of lines: a text in memory, or a file read a
// buffer at a time (store_file's line_reader). Reading and replacing the
// file itself is store_file's business.
#ifndef HOSTPLATFORM_STORE_TEXT_H
#define HOSTPLATFORM_STORE_TEXT_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "hostplatform/line_source.h"
#include "hostplatform/store_status.h"
#include "hostplatform/text_out.h"
#include "platform/config_store.h"

// A record made ready to be written as the text of a whole file: its lists
// counted and the length of each of its texts measured, once. Writing it allocates nothing,
// so that a save can write it while it holds its turn, a buffer at a time,
// without ever holding the whole text.
class record_text {
public:
    // The record must stay as it is while this lives. Throws std::bad_alloc.
    record_text(const config_desc_entry *table, void *record);

    // The bytes of the record's texts as they stand: the file is longer
    // (its lines around them, and each escape lengthens a text).
    size_t text_bytes() const { return text_bytes_; }

    // About the size of the whole text, to reserve space for it.
    size_t estimated_size() const { return estimated_size_; }

    // Formats the text into buffer (size > 0 bytes) and hands it to sink
    // each time it fills, then the rest. True when the sink took the whole
    // text; false when it refused a part, where the formatting stopped.
    // Throws only what the sink throws.
    bool write(text_sink &sink, char *buffer, size_t size) const;

private:
    const config_desc_entry *table_;
    void *record_;
    std::vector<size_t> counts_;   // the nodes of every list in turn
    std::vector<size_t> lengths_;  // of every text of every list in turn (null texts count 0)
    size_t text_bytes_ = 0;
    size_t estimated_size_ = 0;
};

// The record as the text of a whole file, in memory: the same bytes as
// record_text writes. Throws std::bad_alloc.
std::string format_record(const config_desc_entry *table, void *record);

// Where a text stops being a record: the number of the line and what is
// wrong there, such as "\"notes\" is given twice" or "the file ends
// without \"end\"" (line 0 and "empty" for a text without any line).
struct parse_error {
    size_t line = 0;
    std::string reason;
};

// Parses the lines into record (zero-filled, of the table's size). Returns
// CONFIG_OK, CONFIG_OK_DEFAULTED when members were missing (left zero), or
// a failure status, the source's own when reading failed; on failure the
// record may hold lists that the caller releases with it. When where is
// not null, a CONFIG_ERR_FORMAT (a malformed text, or a NUL byte) also
// says there where and why. Throws std::bad_alloc (as the source may).
int parse_record(const config_desc_entry *table, line_source &lines, void *record, parse_error *where = nullptr);

#endif

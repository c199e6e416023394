// The lines of a text as the store's parser reads them: from a text in
// memory (text_lines), or from a file read a buffer at a time (store_file's
// line_reader). The search for a line's end is the one pass over every byte
// read, and it notes a backslash or a NUL byte on the way.
#ifndef HOSTPLATFORM_LINE_SOURCE_H
#define HOSTPLATFORM_LINE_SOURCE_H

#include <stddef.h>

#include <string_view>

#include "hostplatform/store_status.h"
#include "platform/config_store.h"

// The largest text the store reads, and so the largest it writes. A build
// sets it with -DQUILLET_STORE_MAX_BYTES=N.
extern const size_t store_max_bytes;

// The lines of a text as the parser reads them. Blank lines and comment
// lines ('#' after the indentation) are skipped, and a line comes without
// its indentation. Every line must end with '\n'; a last line without one
// reads as the end of the text. A NUL byte anywhere (a text file holds
// none) or a text longer than store_max_bytes fails the reading, so no line
// handed out holds a NUL.
//
// A source holds the bytes [at_, end_) and hands over more through more(),
// which is called only when those hold no further line end: a line costs
// no call of the source, only a buffer's worth of bytes does. Each byte is
// looked at once, by the search for its line's end, which also notes a
// backslash or a NUL byte on the way.
class line_source {
public:
    line_source(const line_source &) = delete;
    line_source &operator=(const line_source &) = delete;

    // The next line; false at the end of the text or when reading failed
    // (status() then says why). (Inline: it is called for every line.)
    bool next(std::string_view &line)
    {
        while (next_raw(line)) {
            if (!line.empty() && line[0] != '#')
                return true;
        }
        return false;
    }

    // True when the text holds no further line.
    bool at_end();

    // Whether the last line handed out holds a backslash (an escape).
    bool escaped() const { return escaped_; }

    // Reads what is left of the text, lines unseen, so that a NUL byte or a
    // length beyond store_max_bytes anywhere in it fails the reading, as if
    // every line had been read; for a parse that stopped part way.
    void read_rest();

    // CONFIG_OK, or why reading failed (CONFIG_ERR_FORMAT: a NUL byte;
    // CONFIG_ERR_TOO_LARGE; a source's own, such as a failed read).
    int status() const { return status_; }

    // The number of the last line read, counting every line (also blank
    // and comment lines) from 1.
    size_t line() const { return line_; }

    // Once next() found no further line: the number of lines in the text,
    // a last line without a line end included, and whether there is one.
    size_t lines_in_text() const { return line_ + (cut() ? 1 : 0); }
    bool cut() const { return at_ != end_; }

    // After a NUL byte failed the reading: the number of its line.
    size_t nul_line() const { return nul_line_; }

protected:
    line_source() = default;
    ~line_source() = default;

    // Makes more bytes readable behind the unread ones (which it may move),
    // counted with took(); false at the end of the text, or when reading
    // failed (status_ says why).
    virtual bool more() = 0;

    // Counts count bytes new to the text: false, with status_ set, when
    // they make it longer than store_max_bytes. (Their NUL bytes are found
    // by the search for line ends.)
    bool took(size_t count);

    const char *at_ = "";  // the first unread byte
    const char *end_ = at_;
    int status_ = CONFIG_OK;

private:
    bool next_raw(std::string_view &line);
    bool refuse_nul(const char *from, const char *to);

    size_t total_ = 0;  // bytes taken so far
    size_t line_ = 0;
    size_t nul_line_ = 0;
    bool escaped_ = false;
};

// The lines of a whole text in memory (not copied: it must outlive them).
class text_lines final : public line_source {
public:
    explicit text_lines(std::string_view text);

private:
    bool more() override { return false; }
};

#endif

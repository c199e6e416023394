// The lines of a text: the search for each line's end, which also notes a
// backslash (the line holds an escape) or a NUL byte (the text is refused),
// and the count of the bytes read against the store's limit.
#include "hostplatform/line_source.h"

#include <string.h>

#include "common/byte_scan.h"

// (Its one default is the build's: hostplatform/CMakeLists.txt.)
#ifndef QUILLET_STORE_MAX_BYTES
#error "QUILLET_STORE_MAX_BYTES is set by the build"
#endif

const size_t store_max_bytes = QUILLET_STORE_MAX_BYTES;

namespace {

// Where the search for a line's end stops: the end, or a byte that marks
// the line.
constexpr byte_set line_stops{{'\n', '\\', '\0'}, false, false};

// The end of the line starting at at (its '\n', or end when [at, end) holds
// none), setting marked when a byte before it is a backslash or a NUL (and
// leaving it as it was otherwise, so that a search carried on behind more
// bytes keeps what it saw before). Once a line is marked, only its end is
// looked for.
const char *line_end(const char *at, const char *end, bool &marked)
{
    if (!marked) {
        at = scan_to<line_stops>(at, end);
        if (at == end || *at == '\n')
            return at;
        marked = true;
    }
    const void *newline = memchr(at, '\n', static_cast<size_t>(end - at));
    return newline != nullptr ? static_cast<const char *>(newline) : end;
}

} // namespace

bool line_source::at_end()
{
    std::string_view line;
    return !next(line) && status_ == CONFIG_OK;
}

void line_source::read_rest()
{
    std::string_view line;
    while (next_raw(line)) {
    }
}

bool line_source::next_raw(std::string_view &line)
{
    if (status_ != CONFIG_OK)
        return false;
    size_t searched = 0;  // the unread bytes known to hold no line end
    bool marked = false;  // whether those hold a backslash or a NUL
    for (;;) {
        const char *newline = line_end(at_ + searched, end_, marked);
        if (newline != end_) {
            if (marked && refuse_nul(at_, newline))
                return false;
            escaped_ = marked;  // (a backslash, then)
            const char *at = at_;
            while (at < newline && (*at == ' ' || *at == '\t'))
                at++;  // the indentation
            line = std::string_view(at, static_cast<size_t>(newline - at));
            at_ = newline + 1;
            line_++;
            return true;
        }
        searched = static_cast<size_t>(end_ - at_);  // (more() keeps them, if it moves them)
        if (!more()) {
            if (marked && status_ == CONFIG_OK)
                refuse_nul(at_, end_);  // the last line, without a line end
            return false;
        }
    }
}

// True, with the reading failed, when the next line's bytes [from, to) hold
// a NUL byte (no line of a text file does).
bool line_source::refuse_nul(const char *from, const char *to)
{
    if (memchr(from, '\0', static_cast<size_t>(to - from)) == nullptr)
        return false;
    status_ = CONFIG_ERR_FORMAT;
    nul_line_ = line_ + 1;
    return true;
}

bool line_source::took(size_t count)
{
    total_ += count;
    if (total_ > store_max_bytes)
        status_ = CONFIG_ERR_TOO_LARGE;
    return status_ == CONFIG_OK;
}

text_lines::text_lines(std::string_view text)
{
    if (text.empty())
        return;
    at_ = text.data();
    end_ = at_ + text.size();
    if (!took(text.size()))
        at_ = end_;  // no line of it is read
}

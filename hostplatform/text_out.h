// Where the text of a record goes as it is formatted (a sink: a file being
// saved, or a text in memory), and the buffer in front of it that gathers
// the small pieces of the formatting into parts of a buffer's size.
#ifndef HOSTPLATFORM_TEXT_OUT_H
#define HOSTPLATFORM_TEXT_OUT_H

#include <stddef.h>
#include <string.h>

// Where the text of a record goes as it is formatted: a buffer's worth at
// a time, then the rest.
class text_sink {
public:
    // Takes the next count bytes of the text (count > 0); false stops the
    // formatting there.
    virtual bool take(const char *bytes, size_t count) = 0;

protected:
    ~text_sink() = default;
};

// The text of a file as it is formatted, gathered in a buffer that is
// handed to the sink each time it fills, and at the end. Once the sink
// refused a part, the rest goes nowhere.
class text_out {
public:
    text_out(text_sink &sink, char *buffer, size_t size) : sink_(sink), begin_(buffer), at_(buffer), end_(buffer + size)
    {
    }

    void put(const char *bytes, size_t count)
    {
        if (count <= static_cast<size_t>(end_ - at_)) {
            memcpy(at_, bytes, count);
            at_ += count;
        } else {
            spill(bytes, count);
        }
    }
    template <size_t size>
    void put(const char (&literal)[size])
    {
        put(literal, size - 1);
    }
    void put(char c) { put(&c, 1); }

    // True once the sink refused a part.
    bool failed() const { return failed_; }

    // Hands over the rest; true when the sink took the whole text.
    bool finish()
    {
        flush();
        return !failed_;
    }

private:
    // More than the buffer holds: it is filled and handed over as often as
    // needed.
    void spill(const char *bytes, size_t count)
    {
        while (count > 0) {
            if (at_ == end_)
                flush();
            size_t part = count < static_cast<size_t>(end_ - at_) ? count : static_cast<size_t>(end_ - at_);
            memcpy(at_, bytes, part);
            at_ += part;
            bytes += part;
            count -= part;
        }
    }

    void flush()
    {
        if (at_ != begin_ && !failed_)
            failed_ = !sink_.take(begin_, static_cast<size_t>(at_ - begin_));
        at_ = begin_;
    }

    text_sink &sink_;
    char *const begin_;
    char *at_;
    char *const end_;
    bool failed_ = false;
};

#endif

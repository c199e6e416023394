// The host store's text format. A record is kept as plain text, one member a
// line, in table order:
//
//   record quillet
//   	reported 1766420000
//   	notes 2
//   		text {"id":1,"msg":"two\nlines"}
//   		null
//   end
//
// A list member gives its node count, then one line a node: "text " and the
// string, or "null" for a node without a string. In a text, a backslash,
// control characters and DEL are written as \\, \n, \r, \t or \xHH; every
// other byte stands as it is, so a text can never end its line early or
// forge another member. Indentation, blank lines and lines starting with '#'
// are ignored when reading (line_source skips them); a file must end with
// "end" and a line end, so a truncated file fails to load.
#include "hostplatform/store_text.h"

#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <string_view>
#include <vector>

#include "hostplatform/hex_digit.h"
#include "hostplatform/store_tables.h"
#include "hostplatform/stringlist_host.h"
#include "platform/stringlist.h"

#ifndef QUILLET_STORE_MAX_BYTES
#define QUILLET_STORE_MAX_BYTES (32 * 1024 * 1024)
#endif

const size_t store_max_bytes = QUILLET_STORE_MAX_BYTES;

// ---- the lines of a text ----

namespace {

// The search for a line's end, the one pass over every byte read: the end
// of the line starting at at (its '\n', or end when [at, end) holds none),
// setting marked when a byte before it is a backslash or a NUL (and leaving
// it as it was otherwise, so that a search carried on behind more bytes
// keeps what it saw before). The bytes after the last whole step go one by
// one.
const char *line_end_bytewise(const char *at, const char *end, bool &marked)
{
    for (; at < end && *at != '\n'; at++) {
        if (*at == '\\' || *at == '\0')
            marked = true;
    }
    return at;
}

#if defined(__SSE2__)
// The bytes of v that mark a line, as 0xff: backslashes and NULs.
__m128i line_marks(__m128i v)
{
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_setzero_si128()));
}

// 32 bytes a step while they hold no line end, their marks gathered in a
// vector; then 16 bytes a step (the host), with the line ends and the marks
// of a step as bit masks, one bit a byte, of which only the marks below
// the first line end count.
const char *line_end(const char *at, const char *end, bool &marked)
{
    const __m128i newline = _mm_set1_epi8('\n');
    __m128i gathered = _mm_setzero_si128();
    while (end - at >= 32) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(low, newline), _mm_cmpeq_epi8(high, newline))) != 0)
            break;
        gathered = _mm_or_si128(gathered, _mm_or_si128(line_marks(low), line_marks(high)));
        at += 32;
    }
    unsigned int seen = static_cast<unsigned int>(_mm_movemask_epi8(gathered));  // the marks of the steps passed
    for (; end - at >= 16; at += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        unsigned int ends = static_cast<unsigned int>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
        unsigned int marks = static_cast<unsigned int>(_mm_movemask_epi8(line_marks(bytes)));
        if (ends != 0) {
            if ((seen | (marks & ((ends & -ends) - 1))) != 0)
                marked = true;
            return at + __builtin_ctz(ends);
        }
        seen |= marks;
    }
    if (seen != 0)
        marked = true;
    return line_end_bytewise(at, end, marked);
}
#else
// A machine word a step (4 bytes on the device, which has no SSE2), with the
// bit trick of skip_plain below: a byte equal to c sets its top bit in
// (x - 0x01..01) & ~x, where x is w with c taken off every byte (w ^ c). A
// borrow can mark a byte wrongly only above one marked rightly, so the
// lowest mark of each kind is exact, and so is "a mark below the first line
// end".
typedef uintptr_t line_word;
constexpr line_word line_ones = ~line_word(0) / 0xff;  // 0x01 in every byte
constexpr line_word line_tops = line_ones * 0x80;      // the top bit of every byte

line_word bytes_equal(line_word w, unsigned char c)
{
    line_word x = w ^ (line_ones * c);
    return (x - line_ones) & ~x & line_tops;
}

const char *line_end(const char *at, const char *end, bool &marked)
{
    for (; static_cast<size_t>(end - at) >= sizeof(line_word); at += sizeof(line_word)) {
        line_word w;
        memcpy(&w, at, sizeof w);  // an unaligned load, fine on both machines
        line_word ends = bytes_equal(w, '\n');
        line_word marks = bytes_equal(w, '\\') | bytes_equal(w, '\0');
        if (ends != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            if ((marks & ((ends & -ends) - 1)) != 0)  // (the lowest byte comes first in memory)
                marked = true;
            return at + __builtin_ctzl(ends) / 8;
#else
            break;
#endif
        }
        if (marks != 0)
            marked = true;
    }
    return line_end_bytewise(at, end, marked);
}
#endif

} // namespace

bool line_source::next(std::string_view &line)
{
    while (next_raw(line)) {
        if (!line.empty() && line[0] != '#')
            return true;
    }
    return false;
}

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

namespace {

// ---- writing ----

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

// Bytes written as they are: all but NUL, control characters, DEL and '\\'.
struct plain_table {
    bool plain[256];
    constexpr plain_table() : plain()
    {
        for (int c = 0x20; c < 0x100; c++)
            plain[c] = c != '\\' && c != 0x7f;
    }
};
constexpr plain_table text_bytes;

// The first byte from at on that is to be escaped, or end. Runs of plain
// bytes are read 16 at a time where the machine compares 16 bytes at once
// (SSE2 on the host), else a machine word at a time (4 bytes on the device)
// with the usual bit trick: a byte below 0x20 sets its top bit in w - 0x20
// (unless it is 0x80 or above, which ~w masks out: those are plain), and a
// byte equal to c is one below 1 in w ^ c. A borrow can mark a byte wrongly
// only above one marked rightly, so the lowest mark is exact.
#if defined(__SSE2__)
// The bytes of v to escape, as 0xff.
__m128i to_escape(__m128i v)
{
    const __m128i controls = _mm_set1_epi8(0x1f), backslash = _mm_set1_epi8('\\'), del = _mm_set1_epi8(0x7f);
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v),
                        _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, del)));
}

const char *skip_plain(const char *at, const char *end)
{
    // 32 bytes a step while there is nothing to escape, then 16 to find it.
    while (end - at >= 32) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16));
        if (_mm_movemask_epi8(_mm_or_si128(to_escape(low), to_escape(high))) != 0)
            break;
        at += 32;
    }
    while (end - at >= 16) {
        __m128i marked = to_escape(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)));
        if (int bits = _mm_movemask_epi8(marked); bits != 0)
            return at + __builtin_ctz(static_cast<unsigned int>(bits));
        at += 16;
    }
    while (at < end && text_bytes.plain[static_cast<unsigned char>(*at)])
        at++;
    return at;
}
#else
typedef uintptr_t word;
constexpr word ones = ~word(0) / 0xff;  // 0x01 in every byte
constexpr word tops = ones * 0x80;      // the top bit of every byte

word marks(word w)
{
    return ((w - ones * 0x20) | ((w ^ (ones * '\\')) - ones) | ((w ^ (ones * 0x7f)) - ones)) & ~w & tops;
}

const char *skip_plain(const char *at, const char *end)
{
    for (size_t words = static_cast<size_t>(end - at) / sizeof(word); words > 0; words--) {
        word w;
        memcpy(&w, at, sizeof w);  // an unaligned load, fine on both machines
        if (word marked = marks(w); marked != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return at + __builtin_ctzl(marked) / 8;  // the lowest byte comes first in memory
#else
            break;
#endif
        }
        at += sizeof w;
    }
    while (at < end && text_bytes.plain[static_cast<unsigned char>(*at)])
        at++;
    return at;
}
#endif

void put_escape(text_out &out, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    if (c == '\\' || c == '\n' || c == '\r' || c == '\t') {
        const char escape[2] = {'\\', c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't'};
        out.put(escape, 2);
        return;
    }
    const char escape[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
    out.put(escape, 4);
}

// The length bytes of text, escaped; runs of plain bytes copied whole.
void put_escaped(text_out &out, const char *text, size_t length)
{
    const char *end = text + length;
    for (const char *run = text;;) {
        const char *at = skip_plain(run, end);
        out.put(run, static_cast<size_t>(at - run));
        if (at == end)
            return;
        put_escape(out, static_cast<unsigned char>(*at));
        run = at + 1;
    }
}

void put_number(text_out &out, long long number)
{
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.put(digits, static_cast<size_t>(result.ptr - digits));
}

// Each node's line starts with the line end of the line before it, so that
// a plain text takes two pieces. False when the sink refused a part (the
// rest of the list is passed over).
bool put_list(text_out &out, const stringlist *list, size_t count, const size_t *&length)
{
    put_number(out, static_cast<long long>(count));
    for (const stringlist *node = list; node != nullptr; node = node->next, length++) {
        if (out.failed())
            return false;
        if (node->text == nullptr) {
            out.put("\n\t\tnull");
            continue;
        }
        out.put("\n\t\ttext ");
        put_escaped(out, node->text, *length);
    }
    out.put('\n');
    return true;
}

// A text that gathers whatever it is given.
class string_sink final : public text_sink {
public:
    explicit string_sink(size_t expected) { text.reserve(expected); }

    bool take(const char *bytes, size_t count) override
    {
        text.append(bytes, count);
        return true;
    }

    std::string text;
};

// ---- reading ----

// Decodes an escaped text into out, which has room for as many bytes and a
// NUL (a decoded text is never longer); false when it is malformed.
bool decode_text(std::string_view escaped, char *out)
{
    for (size_t i = 0; i < escaped.size(); i++) {
        char c = escaped[i];
        if (c != '\\') {
            *out++ = c;
            continue;
        }
        char kind = ++i < escaped.size() ? escaped[i] : '\0';
        if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
            *out++ = kind == '\\' ? '\\' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t';
            continue;
        }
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

// A node for the text of a "text " line. Most texts hold no escape and are
// copied as they stand; the others (has_escape: the line holds a backslash,
// as the line reader noted) are decoded straight into their node. node is
// set whenever one was made, also when the text was malformed.
int text_node(node_maker &maker, std::string_view escaped, bool has_escape, stringlist *&node)
{
    // (The line reader refuses a file with a NUL byte, which would cut the
    // text short.)
    if (!has_escape) {
        node = maker.node(escaped.data(), escaped.size());
    } else {
        node = maker.node_with_room(escaped.size());
        if (node != nullptr && !decode_text(escaped, node->text))
            return CONFIG_ERR_FORMAT;
    }
    return node != nullptr ? CONFIG_OK : CONFIG_ERR_MEMORY;
}

// One node line of a list: "null" or "text ..."; has_escape: the line holds
// a backslash.
int list_node(node_maker &maker, std::string_view line, bool has_escape, stringlist *&node)
{
    if (line == "null") {
        node = stringlist_node(nullptr, 0);
        return node != nullptr ? CONFIG_OK : CONFIG_ERR_MEMORY;
    }
    if (line.substr(0, 5) != "text ")
        return CONFIG_ERR_FORMAT;
    return text_node(maker, line.substr(5), has_escape, node);
}

template <typename T>
bool parse_number(std::string_view digits, T &number)
{
    if (digits.empty() || digits[0] == '+')
        return false;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

// The member named name, with its index in the table; null when the table
// has none of that name.
const config_desc_entry *find_member(const config_desc_entry *table, std::string_view name, size_t &index)
{
    index = 0;
    for (const config_desc_entry *member = table[0].nested; !is_table_end(*member); member++, index++) {
        if (name == member->name)
            return member;
    }
    return nullptr;
}

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Reads the lines of one record into it. Where a line makes no sense, the
// parse fails with CONFIG_ERR_FORMAT, and when where_ is given it says why
// (the reasons are made only then).
class record_parser {
public:
    record_parser(const config_desc_entry *table, line_source &lines, void *record, parse_error *where)
        : table_(table), lines_(lines), record_(record), where_(where)
    {
    }

    int parse()
    {
        std::string_view line;
        if (!lines_.next(line))
            return lines_.lines_in_text() == 0 ? refuse(0, [] { return std::string("empty"); })
                                               : refuse_at_end([] { return std::string("the file holds no record"); });
        if (line.substr(0, 7) != "record " || line.substr(7) != table_[0].name)
            return refuse([&] { return "expected " + quoted(std::string("record ") + table_[0].name); });
        for (;;) {
            if (!lines_.next(line))
                return refuse_at_end([] { return std::string("the file ends without \"end\""); });
            if (line == "end")
                break;
            if (int status = member(line); status != CONFIG_OK)
                return status;
        }
        if (!lines_.at_end())
            return refuse([] { return std::string("nothing may follow \"end\""); });
        return missing_members();
    }

private:
    // One member line "name value" (and, for a list, the node lines after it).
    int member(std::string_view line)
    {
        size_t space = line.find(' ');
        size_t index;
        const config_desc_entry *member =
            space == std::string_view::npos ? nullptr : find_member(table_, line.substr(0, space), index);
        if (member == nullptr)
            return refuse([&] { return expected_member(); });
        if (seen_[index])
            return refuse([&] { return quoted(member->name) + " is given twice"; });
        seen_[index] = true;
        std::string_view value = line.substr(space + 1);
        if (member->type == CONFIG_TYPE_INT64) {
            if (!parse_number(value, member_at<int64_t>(record_, *member)))
                return refuse([&] { return quoted(member->name) + " needs a 64-bit whole number"; });
            return CONFIG_OK;
        }
        return list(*member, value);
    }

    int list(const config_desc_entry &member, std::string_view count_text)
    {
        unsigned long long count;
        if (!parse_number(count_text, count))
            return refuse([&] { return quoted(member.name) + " needs a count of " + member.name; });
        node_maker maker;  // the nodes of this list only
        stringlist **tail = &member_at<stringlist *>(record_, member);
        for (unsigned long long i = 0; i < count; i++) {
            std::string_view line;
            if (!lines_.next(line))
                return refuse_at_end([&] {
                    return "the file ends after " + std::to_string(i) + " of " + std::to_string(count) + " " +
                           member.name;
                });
            stringlist *node = nullptr;
            int status = list_node(maker, line, lines_.escaped(), node);
            if (node != nullptr) {
                *tail = node;  // linked at once, also when malformed: it is freed with the list
                tail = &node->next;
            }
            if (status == CONFIG_ERR_FORMAT)
                return refuse([&] {
                    if (line.substr(0, 5) == "text ")
                        return std::string("a backslash in the text starts no escape the store writes");
                    return "expected item " + std::to_string(i + 1) + " of " + std::to_string(count) + " of " +
                           quoted(member.name) + " (\"text ...\" or \"null\")";
                });
            if (status != CONFIG_OK)
                return status;
        }
        return CONFIG_OK;
    }

    // CONFIG_OK when every member of the table was read, else CONFIG_OK_DEFAULTED.
    int missing_members() const
    {
        size_t index = 0;
        for (const config_desc_entry *member = table_[0].nested; !is_table_end(*member); member++, index++) {
            if (!seen_[index])
                return CONFIG_OK_DEFAULTED;
        }
        return CONFIG_OK;
    }

    // "expected \"reported N\", \"notes N\" or \"end\"": the lines a member may start with.
    std::string expected_member() const
    {
        std::string expected = "expected ";
        for (const config_desc_entry *member = table_[0].nested; !is_table_end(*member); member++)
            expected += quoted(std::string(member->name) + " N") + ", ";
        if (expected.size() > 11)
            expected.replace(expected.size() - 2, 2, " or ");
        return expected + "\"end\"";
    }

    template <typename Reason>
    int refuse(size_t line, Reason reason)
    {
        if (where_ != nullptr) {
            where_->line = line;
            where_->reason = reason();
        }
        return CONFIG_ERR_FORMAT;
    }

    // At the line last read.
    template <typename Reason>
    int refuse(Reason reason)
    {
        return refuse(lines_.line(), reason);
    }

    // The text ended too soon: at its last line.
    template <typename Reason>
    int refuse_at_end(Reason reason)
    {
        return refuse(lines_.lines_in_text(), [&] {
            return lines_.cut() ? reason() + " (its last line has no line end)" : reason();
        });
    }

    const config_desc_entry *table_;
    line_source &lines_;
    void *record_;
    parse_error *where_;
    bool seen_[config_store_max_members] = {};
};

} // namespace

// The size without escapes is estimated so that a text in memory is not
// copied as it grows.
record_text::record_text(const config_desc_entry *table, void *record) : table_(table), record_(record)
{
    size_t size = 64;
    size_t counted = 0;  // the nodes of the lists before this one
    for (const config_desc_entry *member = table[0].nested; !is_table_end(*member); member++) {
        size += strlen(member->name) + 32;
        if (member->type != CONFIG_TYPE_STRINGLIST)
            continue;
        for (const stringlist *node = member_at<stringlist *>(record, *member); node; node = node->next) {
            lengths_.push_back(node->text ? strlen(node->text) : 0);
            text_bytes_ += lengths_.back();
            size += 8 + lengths_.back();
        }
        counts_.push_back(lengths_.size() - counted);
        counted = lengths_.size();
    }
    estimated_size_ = size;
}

bool record_text::write(text_sink &sink, char *buffer, size_t size) const
{
    text_out out(sink, buffer, size);
    const size_t *length = lengths_.data();
    const size_t *count = counts_.data();
    out.put("record ");
    out.put(table_[0].name, strlen(table_[0].name));
    out.put('\n');
    for (const config_desc_entry *member = table_[0].nested; !is_table_end(*member); member++) {
        out.put('\t');
        out.put(member->name, strlen(member->name));
        out.put(' ');
        if (member->type == CONFIG_TYPE_INT64) {
            put_number(out, member_at<int64_t>(record_, *member));
            out.put('\n');
        } else if (!put_list(out, member_at<stringlist *>(record_, *member), *count++, length)) {
            return false;
        }
    }
    out.put("end\n");
    return out.finish();
}

std::string format_record(const config_desc_entry *table, void *record)
{
    record_text text(table, record);
    string_sink sink(text.estimated_size());
    char buffer[4096];
    text.write(sink, buffer, sizeof buffer);
    return std::move(sink.text);
}

int parse_record(const config_desc_entry *table, line_source &lines, void *record, parse_error *where)
{
    int status = record_parser(table, lines, record, where).parse();
    if (status == CONFIG_ERR_FORMAT && lines.status() == CONFIG_OK) {
        // A NUL byte behind the line that failed is the reason, wherever it
        // lies; reading the rest can fail otherwise, but the text stays
        // malformed.
        lines.read_rest();
        if (lines.status() != CONFIG_ERR_FORMAT)
            return status;
    }
    if (lines.status() == CONFIG_OK)
        return status;
    if (where != nullptr && lines.status() == CONFIG_ERR_FORMAT) {
        where->line = lines.nul_line();
        where->reason = "it holds a NUL byte";
    }
    return lines.status();
}

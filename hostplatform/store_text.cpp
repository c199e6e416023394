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
// string, or "null" for a node without a string. A text's backslashes,
// control characters and DEL are escaped (text_escape.h), so a text can
// never end its line early or forge another member. Indentation, blank
// lines and lines starting with '#' are ignored when reading (line_source.h
// skips them); a file must end with "end" and a line end, so a truncated
// file fails to load.
#include "hostplatform/store_text.h"

#include <stdint.h>
#include <string.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "hostplatform/store_tables.h"
#include "hostplatform/stringlist_host.h"
#include "hostplatform/text_escape.h"
#include "platform/stringlist.h"

namespace {

// ---- writing ----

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

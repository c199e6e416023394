// Host implementation of the device's configuration store.
//
// A record is kept as plain text, one member a line, in table order:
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
// forge another member. Indentation is ignored when reading; a file must end
// with "end" and a line end, so a truncated file fails to load.
//
// Saving writes a new file beside the old one, syncs it and renames it over
// the old one: a reader sees the old file or the new one, never a part.
#include "platform/config_store.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hostplatform/host_faults.h"
#include "hostplatform/hex_digit.h"
#include "hostplatform/stringlist_host.h"
#include "platform/stringlist.h"

namespace {

const off_t max_file_size = 64 * 1024 * 1024;

// ---- descriptor tables ----

bool is_table_end(const config_desc_entry &entry)
{
    return entry.name == nullptr && entry.type == 0;
}

// The store handles a record entry followed by the outer terminator, whose
// members are 64-bit integers and string lists lying within the record.
bool table_supported(const config_desc_entry *table)
{
    const config_desc_entry &record = table[0];
    if (record.type != CONFIG_TYPE_RECORD || record.name == nullptr || record.nested == nullptr)
        return false;
    if (table[1].name != nullptr || table[1].type != CONFIG_TYPE_TABLE_END)
        return false;
    for (const config_desc_entry *member = record.nested; !is_table_end(*member); member++) {
        if (member->name == nullptr || member->offset + member->size > record.size)
            return false;
        if (member->type == CONFIG_TYPE_INT64 && member->size == sizeof(int64_t))
            continue;
        if (member->type == CONFIG_TYPE_STRINGLIST && member->size == sizeof(stringlist *))
            continue;
        return false;
    }
    return true;
}

template <typename T>
T &member_at(void *record, const config_desc_entry &member)
{
    return *reinterpret_cast<T *>(static_cast<char *>(record) + member.offset);
}

void free_record(const config_desc_entry *table, void *record)
{
    if (record == nullptr)
        return;
    for (const config_desc_entry *member = table[0].nested; !is_table_end(*member); member++) {
        if (member->type == CONFIG_TYPE_STRINGLIST)
            stringlist_free(&member_at<stringlist *>(record, *member));
    }
    free(record);
    host_record_count(-1);
}

void *new_record(const config_desc_entry *table)
{
    void *record = calloc(1, table[0].size);
    if (record != nullptr)
        host_record_count(+1);
    return record;
}

// ---- writing ----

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

void append_escaped(std::string &out, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    const char *run = text;
    for (const char *at = text;; at++) {
        unsigned char c = static_cast<unsigned char>(*at);
        if (text_bytes.plain[c])
            continue;
        out.append(run, at - run);
        if (c == 0)
            return;
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        run = at + 1;
    }
}

void append_number(std::string &out, long long number)
{
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr - digits);
}

// About the size of the formatted record, so the text is not copied as it grows.
size_t estimated_size(const config_desc_entry *table, void *record)
{
    size_t size = 64;
    for (const config_desc_entry *member = table[0].nested; !is_table_end(*member); member++) {
        size += strlen(member->name) + 32;
        if (member->type != CONFIG_TYPE_STRINGLIST)
            continue;
        for (const stringlist *node = member_at<stringlist *>(record, *member); node; node = node->next)
            size += 8 + (node->text ? strlen(node->text) : 0);
    }
    return size;
}

std::string format_record(const config_desc_entry *table, void *record)
{
    std::string out;
    out.reserve(estimated_size(table, record));
    out += "record ";
    out += table[0].name;
    out += '\n';
    for (const config_desc_entry *member = table[0].nested; !is_table_end(*member); member++) {
        out += '\t';
        out += member->name;
        out += ' ';
        if (member->type == CONFIG_TYPE_INT64) {
            append_number(out, member_at<int64_t>(record, *member));
            out += '\n';
            continue;
        }
        const stringlist *list = member_at<stringlist *>(record, *member);
        long long count = 0;
        for (const stringlist *node = list; node != nullptr; node = node->next)
            count++;
        append_number(out, count);
        out += '\n';
        for (const stringlist *node = list; node != nullptr; node = node->next) {
            if (node->text == nullptr) {
                out += "\t\tnull\n";
                continue;
            }
            out += "\t\ttext ";
            append_escaped(out, node->text);
            out += '\n';
        }
    }
    out += "end\n";
    return out;
}

bool write_all(int fd, const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// The directory that holds path ("." when it names none).
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Syncs the directory that holds path, so that the rename itself survives
// a power cut.
bool sync_directory(const char *path)
{
    int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

// The new file is written as "<path>.<pid>.tmp". A saver killed midway
// leaves it behind; later saves remove such files whose process is gone, so
// they do not pile up on the flash.
std::string temporary_name(const char *path, pid_t pid)
{
    return std::string(path) + "." + std::to_string(pid) + ".tmp";
}

void remove_stale_temporaries(const char *path)
{
    std::string whole(path);
    std::string base = whole.substr(whole.rfind('/') + 1);  // (npos + 1 is 0: no directory)
    DIR *dir = opendir(directory_of(whole).c_str());
    if (dir == nullptr)
        return;
    while (dirent *entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() <= base.size() + 5 || name.substr(0, base.size() + 1) != base + "." ||
            name.substr(name.size() - 4) != ".tmp")
            continue;
        long pid;
        std::string_view digits = name.substr(base.size() + 1, name.size() - base.size() - 5);
        auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || pid <= 0)
            continue;
        if (pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// Creates the temporary exclusively, so a planted link is never followed;
// one left by an earlier process with this pid is removed first.
int create_temporary(const std::string &name)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        unlink(name.c_str());
    }
    return -1;
}

// Writes text to a new file in path's directory and renames it over path.
// On any failure the old file stays as it was and the new one is removed.
int replace_file(const char *path, const std::string &text)
{
    std::string temporary = temporary_name(path, getpid());
    int fd = create_temporary(temporary);
    if (fd < 0)
        return CONFIG_ERR_WRITE;
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return CONFIG_ERR_WRITE;
    }
    remove_stale_temporaries(path);
    // The new file is in place; a failed directory sync only means the
    // rename may not yet be on the flash.
    return sync_directory(path) ? CONFIG_OK : CONFIG_ERR_WRITE;
}

// ---- reading ----

// Opens the file to load; it must be a regular file of at most
// max_file_size bytes. fd is -1 unless the file is open.
int open_file(const char *path, int &fd)
{
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return CONFIG_ERR_OPEN;
    struct stat info;
    int status = CONFIG_OK;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        status = CONFIG_ERR_OPEN;
    else if (info.st_size > max_file_size)
        status = CONFIG_ERR_TOO_LARGE;
    if (status != CONFIG_OK) {
        close(fd);
        fd = -1;
    }
    return status;
}

// Reads a file line by line through a buffer that holds a few lines, so a
// load needs little memory beyond the record itself. Every line must end
// with '\n'; a last line without one reads as the end of the file.
class line_reader {
public:
    explicit line_reader(int fd) : fd_(fd), buffer_(16 * 1024) {}

    // The next line, without its indentation; false at the end of the file
    // or when reading failed (status() then says why).
    bool next(std::string_view &line)
    {
        size_t searched = start_;
        for (;;) {
            const char *from = buffer_.data() + searched;
            const char *newline = static_cast<const char *>(memchr(from, '\n', filled_ - searched));
            if (newline != nullptr) {
                size_t end = static_cast<size_t>(newline - buffer_.data());
                line = std::string_view(buffer_.data() + start_, end - start_);
                start_ = end + 1;
                size_t indent = line.find_first_not_of(" \t");
                line.remove_prefix(indent == std::string_view::npos ? line.size() : indent);
                return true;
            }
            searched = filled_ - start_;  // where the search goes on once the rest has moved
            if (!fill())
                return false;
        }
    }

    // True when the file has nothing more.
    bool at_end() { return start_ == filled_ && !fill() && status_ == CONFIG_OK; }

    int status() const { return status_; }

private:
    // Moves the unread rest to the front and reads more behind it; the
    // buffer grows for a line longer than it.
    bool fill()
    {
        if (eof_ || status_ != CONFIG_OK)
            return false;
        memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
        filled_ -= start_;
        start_ = 0;
        if (filled_ == buffer_.size())
            buffer_.resize(buffer_.size() * 2);
        ssize_t got;
        do
            got = read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
            eof_ = true;
            status_ = got < 0 ? CONFIG_ERR_OPEN : status_;
            return false;
        }
        total_ += static_cast<size_t>(got);
        filled_ += static_cast<size_t>(got);
        if (total_ > static_cast<size_t>(max_file_size))
            status_ = CONFIG_ERR_TOO_LARGE;  // the file grew while it was read
        return status_ == CONFIG_OK;
    }

    int fd_;
    std::vector<char> buffer_;
    size_t start_ = 0;   // first unread byte
    size_t filled_ = 0;  // end of the bytes read
    size_t total_ = 0;
    bool eof_ = false;
    int status_ = CONFIG_OK;
};

// Decodes an escaped text into out; false when it is malformed.
bool decode_text(std::string_view escaped, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < escaped.size(); i++) {
        char c = escaped[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        char kind = ++i < escaped.size() ? escaped[i] : '\0';
        if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
            out += kind == '\\' ? '\\' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t';
            continue;
        }
        int high = kind == 'x' && i + 2 < escaped.size() ? hex_digit(escaped[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(escaped[i + 2]) : -1;
        if (low < 0 || (high | low) == 0)
            return false;  // not an escape, or an escaped NUL
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

// A node for the text of a "text " line. Most texts hold no escape and are
// copied as they stand.
int text_node(std::string_view escaped, stringlist *&node)
{
    if (memchr(escaped.data(), '\0', escaped.size()) != nullptr)
        return CONFIG_ERR_FORMAT;  // a raw NUL byte would cut the text short
    if (memchr(escaped.data(), '\\', escaped.size()) == nullptr) {
        node = stringlist_node(escaped.data(), escaped.size());
    } else {
        std::string decoded;
        if (!decode_text(escaped, decoded))
            return CONFIG_ERR_FORMAT;
        node = stringlist_node(decoded.data(), decoded.size());
    }
    return node != nullptr ? CONFIG_OK : CONFIG_ERR_MEMORY;
}

template <typename T>
bool parse_number(std::string_view digits, T &number)
{
    if (digits.empty() || digits[0] == '+')
        return false;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

int parse_list(line_reader &lines, std::string_view count_text, stringlist *&list)
{
    unsigned long long count;
    if (!parse_number(count_text, count))
        return CONFIG_ERR_FORMAT;
    stringlist **tail = &list;
    for (unsigned long long i = 0; i < count; i++) {
        std::string_view line;
        if (!lines.next(line))
            return CONFIG_ERR_FORMAT;
        stringlist *node = nullptr;
        if (line == "null") {
            node = stringlist_node(nullptr, 0);
            if (node == nullptr)
                return CONFIG_ERR_MEMORY;
        } else if (line.substr(0, 5) != "text ") {
            return CONFIG_ERR_FORMAT;
        } else if (int status = text_node(line.substr(5), node); status != CONFIG_OK) {
            return status;
        }
        *tail = node;
        tail = &node->next;
    }
    return CONFIG_OK;
}

const size_t max_members = 64;

size_t member_count(const config_desc_entry *table)
{
    size_t count = 0;
    for (const config_desc_entry *member = table[0].nested; !is_table_end(*member); member++)
        count++;
    return count;
}

int parse_record(const config_desc_entry *table, line_reader &lines, void *record)
{
    std::string_view line;
    if (!lines.next(line) || line.substr(0, 7) != "record " || line.substr(7) != table[0].name)
        return CONFIG_ERR_FORMAT;

    bool seen[max_members] = {};
    for (;;) {
        if (!lines.next(line))
            return CONFIG_ERR_FORMAT;
        if (line == "end")
            break;
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return CONFIG_ERR_FORMAT;
        std::string_view name = line.substr(0, space);
        std::string_view value = line.substr(space + 1);
        size_t index = 0;
        const config_desc_entry *member = table[0].nested;
        while (!is_table_end(*member) && name != member->name) {
            member++;
            index++;
        }
        if (is_table_end(*member) || seen[index])
            return CONFIG_ERR_FORMAT;
        seen[index] = true;
        if (member->type == CONFIG_TYPE_INT64) {
            if (!parse_number(value, member_at<int64_t>(record, *member)))
                return CONFIG_ERR_FORMAT;
            continue;
        }
        int status = parse_list(lines, value, member_at<stringlist *>(record, *member));
        if (status != CONFIG_OK)
            return status;
    }
    if (!lines.at_end())
        return CONFIG_ERR_FORMAT;  // nothing may follow the end of the record

    for (size_t i = 0; i < member_count(table); i++) {
        if (!seen[i])
            return CONFIG_OK_DEFAULTED;
    }
    return CONFIG_OK;
}

} // namespace

void config_setbstyle(const config_bstyle *)
{
    // The host store has one text format; the style changes nothing.
}

int config_varload(const config_desc_entry *table, const char *path, void *record)
{
    int forced;
    if (host_fault_hit(HOST_VARLOAD_BARE, &forced))
        return forced;
    bool force = host_fault_hit(HOST_VARLOAD, &forced);

    void **slot = static_cast<void **>(record);
    int status = CONFIG_ERR_TABLE;
    if (table_supported(table) && member_count(table) <= max_members) {
        try {
            int fd = -1;
            status = open_file(path, fd);
            void *loaded = status == CONFIG_OK ? new_record(table) : nullptr;
            if (status == CONFIG_OK && loaded == nullptr)
                status = CONFIG_ERR_MEMORY;
            if (loaded != nullptr) {
                line_reader lines(fd);
                status = parse_record(table, lines, loaded);
                if (lines.status() != CONFIG_OK)
                    status = lines.status();
            }
            if (fd >= 0)
                close(fd);
            if (status > CONFIG_OK_DEFAULTED) {
                free_record(table, loaded);
            } else {
                free_record(table, *slot);
                *slot = loaded;
            }
        } catch (const std::bad_alloc &) {
            status = CONFIG_ERR_MEMORY;
        }
    }
    return force ? forced : status;
}

int config_varsave(const config_desc_entry *table, const char *path, void *record)
{
    int forced;
    if (host_fault_hit(HOST_VARSAVE, &forced))
        return forced;
    void *current = *static_cast<void **>(record);
    if (!table_supported(table) || current == nullptr)
        return CONFIG_ERR_TABLE;
    try {
        return replace_file(path, format_record(table, current));
    } catch (const std::bad_alloc &) {
        return CONFIG_ERR_MEMORY;
    }
}

void config_varfree(const config_desc_entry *table, void *record)
{
    void **slot = static_cast<void **>(record);
    free_record(table, *slot);
    *slot = nullptr;
}

void *config_allocstruct(const config_desc_entry *table)
{
    if (host_fault_hit(HOST_ALLOCSTRUCT) || !table_supported(table))
        return nullptr;
    return new_record(table);
}

int config_freestruct(const config_desc_entry *table, void *record)
{
    free_record(table, record);
    return 0;
}

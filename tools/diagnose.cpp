// The causes of failed loads and saves (see diagnose.h). Each check looks,
// never changes: nothing here writes a file.
//
// With the host store (QUILLET_HOST_STORE_MAX_BYTES is its size limit) the
// tool also knows the store's text format, and re-reads a file that does
// not load to name the line where it stops making sense. The format:
//
//   record quillet
//   	reported 1766420000
//   	notes 2
//   		text {"id":1,"msg":"two\nlines"}
//   		null
//   end
//
// Indentation, blank lines and lines starting with '#' are skipped; every
// line ends with '\n' (a last line without one is not read); no byte is NUL.
#include "diagnose.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "cli.h"
#include "hostplatform/hex_digit.h"

namespace {

std::string with_reason(const std::string &what, int error)
{
    return what + " (" + strerror(error) + ")";
}

// "a directory", "a FIFO", ...: what stands at a path instead of a file.
const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return S_ISREG(mode) ? "a regular file" : "of an unknown kind";
}

// Why /var/flash itself cannot hold the record; "" when it is a directory.
std::string directory_problem()
{
    struct stat info;
    if (stat(flash_dir, &info) != 0)
        return errno == ENOENT ? "the directory /var/flash does not exist"
                               : with_reason("/var/flash cannot be reached", errno);
    if (!S_ISDIR(info.st_mode))
        return std::string("/var/flash is ") + kind_of(info.st_mode) + ", not a directory";
    return "";
}

#ifdef QUILLET_HOST_STORE_MAX_BYTES
const unsigned long long store_limit = QUILLET_HOST_STORE_MAX_BYTES;

// The size of a note's text as the store writes it (escapes included).
size_t escaped_size(const std::string &text)
{
    size_t size = 0;
    for (unsigned char c : text) {
        if (c == '\\' || c == '\n' || c == '\r' || c == '\t')
            size += 2;
        else if (c < 0x20 || c == 0x7f)
            size += 4;
        else
            size += 1;
    }
    return size;
}

// The text of a "text " line is well formed: every backslash starts \\,
// \n, \r, \t or \xHH (not \x00).
bool good_escapes(std::string_view text)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\')
            continue;
        char kind = ++i < text.size() ? text[i] : '\0';
        if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't')
            continue;
        int high = kind == 'x' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low < 0 || (high | low) == 0)
            return false;
        i += 2;
    }
    return true;
}

template <typename T>
bool whole_number(std::string_view digits, T &number)
{
    if (digits.empty() || digits[0] == '+')
        return false;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

// Follows the store's parser line by line; the first line it would refuse
// makes a problem.
class format_checker {
public:
    // One line of the file (without its '\n'); false once it found a problem.
    bool line(std::string_view text, size_t number)
    {
        number_ = number;
        if (memchr(text.data(), '\0', text.size()) != nullptr)
            return refuse("it holds a NUL byte");
        size_t indent = text.find_first_not_of(" \t");
        text = indent == std::string_view::npos ? std::string_view() : text.substr(indent);
        if (text.empty() || text[0] == '#')
            return true;
        switch (state_) {
        case header:
            state_ = members;
            return text == "record quillet" || refuse("expected \"record quillet\"");
        case members:
            return member(text);
        case nodes:
            if (text != "null" && text.substr(0, 5) != "text ")
                return refuse("expected note " + std::to_string(count_ - left_ + 1) + " of " +
                              std::to_string(count_) + " (\"text ...\" or \"null\")");
            if (text != "null" && !good_escapes(text.substr(5)))
                return refuse("a backslash in the note starts no escape the store writes");
            if (--left_ == 0)
                state_ = members;
            return true;
        case after_end:
            return refuse("nothing may follow \"end\"");
        }
        return true;
    }

    // The end of the file, after last_line lines; unterminated: a last line
    // without '\n' (which the store does not read) was there.
    void end(size_t last_line, bool unterminated)
    {
        if (!problem_.empty() || state_ == after_end)
            return;
        number_ = last_line;
        std::string cut = unterminated ? " (its last line has no line end)" : "";
        if (state_ == header && last_line == 0)
            problem_ = "empty";
        else if (state_ == header)
            refuse("the file holds no record" + cut);
        else if (state_ == nodes)
            refuse("the file ends after " + std::to_string(count_ - left_) + " of " + std::to_string(count_) +
                   " notes" + cut);
        else
            refuse("the file ends without \"end\"" + cut);
    }

    const std::string &problem() const { return problem_; }

private:
    bool member(std::string_view text)
    {
        if (text == "end") {
            state_ = after_end;
            return true;
        }
        size_t space = text.find(' ');
        std::string name(text.substr(0, space));
        if (space == std::string_view::npos || (name != "reported" && name != "notes"))
            return refuse("expected \"reported N\", \"notes N\" or \"end\"");
        bool &seen = name == "reported" ? seen_reported_ : seen_notes_;
        if (seen)
            return refuse("\"" + name + "\" is given twice");
        seen = true;
        std::string_view value = text.substr(space + 1);
        if (name == "reported") {
            long long reported;
            return whole_number(value, reported) || refuse("\"reported\" needs a 64-bit whole number");
        }
        if (!whole_number(value, count_))
            return refuse("\"notes\" needs a count of notes");
        left_ = count_;
        if (left_ > 0)
            state_ = nodes;
        return true;
    }

    bool refuse(const std::string &what)
    {
        problem_ = "malformed at line " + std::to_string(number_) + ": " + what;
        return false;
    }

    enum { header, members, nodes, after_end } state_ = header;
    bool seen_reported_ = false;
    bool seen_notes_ = false;
    unsigned long long count_ = 0;
    unsigned long long left_ = 0;
    size_t number_ = 0;
    std::string problem_;
};
#endif

// Why the file at config_path does not load, as far as the tool can see.
std::string file_problem()
{
    struct stat link;
    if (lstat(config_path, &link) != 0) {
        if (errno == ENOENT)
            return "it does not exist";
        return with_reason("/var/flash cannot be searched", errno);
    }
    struct stat info;
    if (stat(config_path, &info) != 0)
        return errno == ENOENT ? "it is a symbolic link to a file that does not exist"
                               : with_reason("it cannot be reached", errno);
    if (!S_ISREG(info.st_mode))
        return std::string("it is ") + kind_of(info.st_mode) + ", not a regular file";
    int fd = open(config_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return with_reason("it cannot be opened", errno);
    close(fd);
#ifdef QUILLET_HOST_STORE_MAX_BYTES
    if (static_cast<unsigned long long>(info.st_size) > store_limit)
        return "it is " + std::to_string(info.st_size) + " bytes, larger than the store's limit of " +
               std::to_string(store_limit) + " bytes";
    std::string format = format_problem(config_path);
    if (!format.empty())
        return "it is " + format;
    return "the store gave no cause that the tool can see (out of memory, or a failed sync?)";
#else
    return "the store refused it: it may be malformed or too large, or memory ran out";
#endif
}

} // namespace

bool nothing_stored()
{
    struct stat info;
    return lstat(config_path, &info) != 0 && errno == ENOENT && stat(flash_dir, &info) == 0 &&
           S_ISDIR(info.st_mode);
}

std::string load_failure()
{
    std::string cause = directory_problem();
    if (cause.empty())
        cause = file_problem();
    return std::string("the configuration ") + config_path + " could not be loaded: " + cause;
}

std::string save_failure(size_t record_bytes)
{
    std::string cause = directory_problem();
    if (!cause.empty())
        return cause;
    struct statvfs fs;
    bool have_fs = statvfs(flash_dir, &fs) == 0;
    int unwritable = access(flash_dir, W_OK | X_OK) == 0 ? 0 : errno;
    if ((have_fs && (fs.f_flag & ST_RDONLY)) || unwritable == EROFS)
        return "/var/flash is on a read-only file system";
    if (unwritable != 0)
        return with_reason("/var/flash is not writable", unwritable);
    struct stat info;
    if (lstat(config_path, &info) == 0 && S_ISDIR(info.st_mode))
        return std::string(config_path) + " is a directory, which the store cannot replace";
#ifdef QUILLET_HOST_STORE_MAX_BYTES
    if (record_bytes > store_limit)
        return "the record would be " + std::to_string(record_bytes) + " bytes, more than the store's limit of " +
               std::to_string(store_limit) + " bytes";
#endif
    if (have_fs) {
        unsigned long long unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
        unsigned long long free_bytes = static_cast<unsigned long long>(fs.f_bavail) * unit;
        unsigned long long needed = unit ? (record_bytes + unit - 1) / unit * unit : record_bytes;
        if (fs.f_files != 0 && fs.f_favail == 0)
            return "no space left on /var/flash (no free inodes)";
        if (free_bytes == 0 || free_bytes < needed)
            return "no space left on /var/flash (" + std::to_string(free_bytes) + " bytes free, the record needs " +
                   std::to_string(record_bytes) + ")";
    }
    return "the store gave no cause that the tool can see (out of memory?)";
}

size_t record_file_size(const std::vector<std::string> &notes)
{
#ifdef QUILLET_HOST_STORE_MAX_BYTES
    // "record quillet\n", "\treported 0\n", "\tnotes N\n", "end\n"
    size_t size = 15 + 12 + 8 + std::to_string(notes.size()).size() + 4;
    for (const std::string &note : notes)
        size += 7 + escaped_size(note) + 1;  // "\t\ttext " NOTE "\n"
    return size;
#else
    (void)notes;
    return 0;
#endif
}

std::string format_problem(const char *path)
{
#ifdef QUILLET_HOST_STORE_MAX_BYTES
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat info;
    FILE *file = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        close(fd);
        return "";
    }
    format_checker checker;
    char *buffer = nullptr;
    size_t room = 0;
    size_t number = 0;
    bool unterminated = false;
    for (ssize_t got; (got = getline(&buffer, &room, file)) > 0;) {
        number++;
        size_t length = static_cast<size_t>(got);
        if (buffer[length - 1] != '\n') {
            unterminated = true;  // the store reads this as the end of the file
            if (memchr(buffer, '\0', length) != nullptr)
                checker.line(std::string_view(buffer, length), number);
            break;
        }
        if (!checker.line(std::string_view(buffer, length - 1), number))
            break;
    }
    free(buffer);
    fclose(file);
    checker.end(number, unterminated);
    return checker.problem();
#else
    (void)path;
    return "";
#endif
}

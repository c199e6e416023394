// The interface for the tool (quillet/host_tool.h): the store's own limits,
// formatter and parser, answered in the tool's terms.
#include "quillet/host_tool.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "hostplatform/store_file.h"
#include "hostplatform/store_sys.h"
#include "hostplatform/store_text.h"
#include "hostplatform/store_turn.h"

namespace {

// Counts the bytes of a text as it is formatted.
class byte_count final : public text_sink {
public:
    bool take(const char *, size_t count) override
    {
        bytes += count;
        return true;
    }
    size_t bytes = 0;
};

} // namespace

size_t quillet_host_store_max_bytes(void)
{
    return store_max_bytes;
}

long quillet_host_save_lock_wait_ms(void)
{
    return store_save_lock_wait_ms;
}

// Runs the store's formatter over the whole record with a sink that only adds up lengths, so the
// size is found without creating a file or holding the full text.
size_t quillet_host_file_size(const config_desc_entry *table, void *record)
{
    try {
        record_text text(table, record);
        byte_count count;
        char buffer[4096];
        text.write(count, buffer, sizeof buffer);
        return count.bytes;
    } catch (const std::bad_alloc &) {
        // Zero stands for the failed allocation, and the exception does not leave this C-linkage
        // function.
        return 0;
    }
}

int quillet_host_file_problem(const config_desc_entry *table, const char *path, size_t *line, char *reason,
                              size_t reason_size)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; fstat then checks the
    // opened descriptor itself, so a path swapped in between cannot mislead it.
    unique_fd file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return CONFIG_ERR_OPEN;
    // A scratch record for the parser to fill; from here on every outcome, bad_alloc included,
    // must reach config_freestruct below.
    void *record = config_allocstruct(table);
    if (record == nullptr)
        return CONFIG_ERR_MEMORY;
    int status;
    try {
        parse_error where;
        line_reader lines(file.get());
        status = parse_record(table, lines, record, &where);
        // With a reason_size of 0 neither output is written, and reason_size - 1 below cannot
        // wrap.
        if (status == CONFIG_ERR_FORMAT && reason_size > 0) {
            *line = where.line;
            // Leaves room for the NUL: with reason_size 8, a 7-byte reason is copied whole, an
            // 8-byte one is cut to 7.
            size_t length = where.reason.size() < reason_size ? where.reason.size() : reason_size - 1;
            memcpy(reason, where.reason.data(), length);
            reason[length] = '\0';
        }
    } catch (const std::bad_alloc &) {
        status = CONFIG_ERR_MEMORY;
    }
    config_freestruct(table, record);
    return status;
}

// ---- the failed step of a load or a save ----

int quillet_host_failed_step(const char **call, const char **step, int *error)
{
    const failed_step &failed = last_failed_step();
    // A null call marks that no step failed; the outputs then stay untouched.
    if (failed.call == nullptr)
        return 0;
    *call = failed.call;
    *step = failed.step;
    *error = failed.error;
    return failed.replaced ? 2 : 1;
}

long quillet_host_refused_turn_wait(unsigned long long *saves_meanwhile)
{
    turn_wait last = last_refused_wait();
    *saves_meanwhile = last.saves_meanwhile;
    return last.waited_ms;
}

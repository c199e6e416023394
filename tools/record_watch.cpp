/*
 * Blocks until a report is pending, woken by inotify events instead of rereading the record at
 * intervals. wait_until_pending arms a record_watch, reads the file's record and goes back to wait
 * while nothing is pending. A wake says only that the stamp or the configuration file may have
 * changed, so the record is read again after it. Deadlines are absolute values of
 * monotonic_seconds and stay the same through the loops; a negative one means no limit.
 */
#include "record_watch.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "common/monotonic_clock.h"
#include "record_view.h"

namespace {

// poll's timeout until deadline (-1: none), in steps of at most a minute.
int wait_ms(double deadline)
{
    if (deadline < 0)
        return -1;
    double left = deadline - monotonic_seconds();
    // The extra millisecond makes up for the cast rounding down: 0.0004 seconds left gives 1, not
    // 0, which would keep poll returning at once until the deadline.
    return left <= 0 ? 0 : static_cast<int>(left < 60 ? left * 1000 + 1 : 60000);
}

} // namespace

bool record_watch::arm(std::string &message)
{
    const uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    fd_ = unique_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
        message = std::string("cannot watch: ") + strerror(errno);
        return false;
    }
    stamp_dir_ = inotify_add_watch(fd_.get(), stamp_dir, events);
    if (stamp_dir_ < 0) {
        message = std::string("cannot watch ") + stamp_dir + ": " + strerror(errno);
        return false;
    }
    config_dir_ = inotify_add_watch(fd_.get(), flash_dir, events);
    if (config_dir_ < 0) {
        message = std::string("cannot watch ") + flash_dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

int record_watch::wait(double deadline, std::string &message)
{
    for (;;) {
        pollfd waiting = {fd_.get(), POLLIN, 0};
        int ready = poll(&waiting, 1, wait_ms(deadline));
        if (ready < 0 && errno != EINTR) {
            message = std::string("cannot watch: ") + strerror(errno);
            return -1;
        }
        if (ready == 0 && deadline_passed(deadline))
            return 0;
        // A signal or the end of a one-minute step leads here; the next poll gets a timeout worked
        // out afresh from the same deadline.
        if (ready <= 0)
            continue;
        // The events waiting: one may concern the record.
        alignas(inotify_event) char buffer[4096];
        bool touched = false;
        // Empties the queue, so a burst of events ends in one wake. This relies on IN_NONBLOCK: on
        // an empty queue read fails instead of blocking.
        for (ssize_t got; (got = read(fd_.get(), buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + got;) {
                const inotify_event *event = reinterpret_cast<const inotify_event *>(at);
                const char *name = event->len ? event->name : "";
                // An overflow means events were lost, so it counts as a change.
                touched = touched || (event->mask & IN_Q_OVERFLOW) ||
                          (event->wd == stamp_dir_ && strcmp(name, file_name_of(stamp_path)) == 0) ||
                          (event->wd == config_dir_ && strcmp(name, file_name_of(config_path)) == 0);
                at += sizeof *event + event->len;
            }
        }
        if (touched)
            return 1;
    }
}

bool parse_seconds(const char *text, long &seconds)
{
    char *end;
    // strtol tells of overflow only through errno, hence the reset. An empty text leaves end at
    // text and "5s" leaves it at the s; both are refused.
    errno = 0;
    seconds = strtol(text, &end, 10);
    return end != text && *end == '\0' && seconds >= 0 && errno == 0;
}

double deadline_after(long seconds)
{
    return seconds < 0 ? -1 : monotonic_seconds() + static_cast<double>(seconds);
}

bool deadline_passed(double deadline)
{
    return deadline >= 0 && monotonic_seconds() >= deadline;
}

int wait_until_pending(double deadline, std::string &message)
{
    record_watch watch;
    if (!watch.arm(message))
        return exit_no_config;
    // The record is read before the deadline is looked at, so a wait of 0 seconds still finds a
    // pending report.
    for (;;) {
        // The file as it is, not the library's record: loaded here, that
        // would be an older one cached when the report exports.
        if (read_file_record().pending())
            return exit_ok;
        int woken = watch.wait(deadline, message);
        if (woken < 0)
            return exit_no_config;
        if (woken == 0)
            return exit_not_needed;
    }
}

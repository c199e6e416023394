// quillet watch: one line at start and one at each change of the record,
// so that a shell reporter can block until a report is pending. It watches
// the stamp's and the configuration file's directories with inotify (the
// files themselves are replaced, not written in place). A save renames the
// new file into place and then rewrites the stamp; a line is printed once
// a new stamp stands in the file, which is when the library's users see the
// save, so one save gives one line.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cli.h"
#include "commands.h"
#include "record_view.h"

const char watch_help[] =
    "usage: quillet watch [--once] [--timeout SECONDS]\n"
    "Prints the report state at start and whenever the record changes, one\n"
    "line each: pending N, reported TIME (seconds since 1970), dropped, or\n"
    "nothing (also when the configuration cannot be loaded). With --once it\n"
    "ends after the first change. Exits 0 when it saw a change, 1 when the\n"
    "timeout passed without one.\n";

namespace {

std::string state_line()
{
    record_state state = current_state();
    switch (state.what) {
    case record_state::pending:
        return "pending " + std::to_string(state.notes) + "\n";
    case record_state::dropped:
        return "dropped\n";
    case record_state::reported:
        return "reported " + std::to_string(state.when) + "\n";
    default:
        return "nothing\n";
    }
}

// Reads the events waiting on fd; true when one may concern the record.
bool record_touched(int fd, int stamp_dir, int config_dir)
{
    alignas(inotify_event) char buffer[4096];
    bool touched = false;
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        for (char *at = buffer; at < buffer + got;) {
            const inotify_event *event = reinterpret_cast<const inotify_event *>(at);
            const char *name = event->len ? event->name : "";
            touched = touched || (event->mask & IN_Q_OVERFLOW) ||
                      (event->wd == stamp_dir && strcmp(name, "quillet.change") == 0) ||
                      (event->wd == config_dir && strcmp(name, "quillet.cfg") == 0);
            at += sizeof *event + event->len;
        }
    }
    return touched;
}

double now_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// poll's timeout until deadline (-1: none), in steps of at most a minute.
int wait_ms(double deadline)
{
    if (deadline < 0)
        return -1;
    double left = deadline - now_seconds();
    return left <= 0 ? 0 : static_cast<int>(left < 60 ? left * 1000 + 1 : 60000);
}

} // namespace

int run_watch(const command &self, int argc, char **argv)
{
    bool once = false;
    const char *timeout_text = nullptr;
    int result = parse_options_only(self, argc, argv,
                                    {{"once", 0, &once, nullptr}, {"timeout", 0, nullptr, &timeout_text}});
    if (result >= 0)
        return result;
    double deadline = -1;
    if (timeout_text != nullptr) {
        char *end;
        errno = 0;
        long seconds = strtol(timeout_text, &end, 10);
        if (end == timeout_text || *end != '\0' || seconds < 0 || errno != 0)
            return usage_error(self, "--timeout needs a whole number of seconds");
        deadline = now_seconds() + static_cast<double>(seconds);
    }

    // The watches come first, so that no change between the first line and
    // them goes unseen.
    const uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return fail(exit_no_config, std::string("cannot watch: ") + strerror(errno));
    int stamp_dir = inotify_add_watch(fd, "/var", events);
    if (stamp_dir < 0)
        return fail(exit_no_config, std::string("cannot watch /var: ") + strerror(errno));
    int config_dir = inotify_add_watch(fd, "/var/flash", events);
    if (config_dir < 0)
        return fail(exit_no_config, std::string("cannot watch /var/flash: ") + strerror(errno));

    record_version seen = current_version();
    result = write_out(state_line());
    if (result != exit_ok)
        return result;
    bool changed = false;
    for (;;) {
        pollfd waiting = {fd, POLLIN, 0};
        int ready = poll(&waiting, 1, wait_ms(deadline));
        if (ready < 0 && errno != EINTR)
            return fail(exit_no_config, std::string("cannot watch: ") + strerror(errno));
        if (ready == 0 && deadline >= 0 && now_seconds() >= deadline)
            return changed ? exit_ok : exit_not_needed;
        if (ready <= 0 || !record_touched(fd, stamp_dir, config_dir))
            continue;
        record_version now = current_version();
        // No new stamp yet: nothing saved, or a save whose stamp is still to
        // be written (an empty stamp is one being rewritten).
        if (now.stamp.empty() || now.stamp == seen.stamp)
            continue;
        seen = now;
        result = write_out(state_line());
        if (result != exit_ok)
            return result;
        changed = true;
        if (once)
            return exit_ok;
    }
}

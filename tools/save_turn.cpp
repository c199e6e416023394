#include "save_turn.h"

#include <errno.h>
#include <string.h>

#include <stdio.h>

#include "quillet/paths.h"
#if defined(QUILLET_HOST_SAVE_TURN) || defined(QUILLET_HOST_STORE)
#include "quillet/host_tool.h"
#endif

std::string queued_savers_cause()
{
#if defined(QUILLET_HOST_SAVE_TURN) || defined(QUILLET_HOST_STORE)
    unsigned long long saves = 0;
    long waited_ms = quillet_host_refused_turn_wait(&saves);
    if (waited_ms <= 0 || saves == 0)
        return "";
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(waited_ms) / 1e3);
    return std::string("waited ") + seconds + " s for the savers' lock on " + config_lock_path +
           " behind other savers (" + std::to_string(saves) + (saves == 1 ? " save" : " saves") +
           " of theirs passed meanwhile)";
#else
    return "";
#endif
}

#ifdef QUILLET_HOST_SAVE_TURN

bool save_turn::available()
{
    return true;
}

bool save_turn::hold(std::string &message)
{
    errno = 0;
    int status = quillet_host_hold_save_turn(config_path);
    held_ = status == CONFIG_OK;
    kept_by_others_ = status == CONFIG_ERR_LOCK_WAIT;
    if (!held_) {
        // The store's status tells which: another saver held it past the
        // wait, the lock file is another user's, or it could not be taken
        // (errno of the call that failed, when the store left one).
        std::string queued = status == CONFIG_ERR_LOCK_WAIT ? queued_savers_cause() : "";
        std::string cause = !queued.empty()                   ? "it " + queued
                            : status == CONFIG_ERR_LOCK_WAIT  ? "another saver held it longer than a save waits"
                            : status == CONFIG_ERR_LOCK_OWNER ? "its lock file belongs to another user: only its "
                                                                "owner and root may save"
                            : errno != 0                      ? strerror(errno)
                                                              : "the lock could not be taken";
        message = std::string("the savers' turn for ") + config_path + " could not be taken (" + cause + ")";
    }
    return held_;
}

void save_turn::release()
{
    if (held_)
        quillet_host_release_save_turn();
    held_ = false;
}

bool save_turn::read_count(count &now) const
{
    quillet_host_save_count read = {};
    if (!held_ || quillet_host_held_save_count(&read) != CONFIG_OK)
        return false;
    now = {read.saves, read.appends, read.device, read.inode};
    return true;
}

void save_turn::next_save_appends()
{
    if (held_)
        quillet_host_next_save_appends();
}

#else

bool save_turn::available()
{
    return false;
}

bool save_turn::hold(std::string &message)
{
    message = "the store has no savers' turn to hold";
    return false;
}

void save_turn::release() {}

bool save_turn::read_count(count &) const
{
    return false;
}

void save_turn::next_save_appends() {}

#endif

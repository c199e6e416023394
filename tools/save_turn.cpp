#include "save_turn.h"

#include <errno.h>
#include <string.h>

#include "quillet/paths.h"
#ifdef QUILLET_HOST_SAVE_TURN
#include "quillet/host_save_turn.h"
#endif

#ifdef QUILLET_HOST_SAVE_TURN

bool save_turn::available()
{
    return true;
}

bool save_turn::hold(std::string &message)
{
    errno = 0;
    int status = quillet_host_hold_save_turn(config_path);
    held_ = status == 0;
    if (!held_) {
        // The store's errno tells which: another saver held it past the
        // wait, or its lock file could not be opened.
        std::string cause = errno == EAGAIN || errno == EACCES || errno == 0
                                ? "another saver held it longer than a save waits"
                                : strerror(errno);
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

#endif

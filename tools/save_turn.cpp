#include "save_turn.h"

#include <errno.h>
#include <string.h>

#include "quillet/paths.h"
#ifdef QUILLET_HOST_SAVE_TURN
#include "quillet/host_tool.h"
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
    held_ = status == CONFIG_OK;
    if (!held_) {
        // The store's status tells which: another saver held it past the
        // wait, the lock file is another user's, or it could not be taken
        // (errno of the call that failed, when the store left one).
        std::string cause = status == CONFIG_ERR_LOCK_WAIT    ? "another saver held it longer than a save waits"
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

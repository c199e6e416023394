#include "save_turn.h"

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
    int status = quillet_host_hold_save_turn(config_path);
    held_ = status == 0;
    if (!held_)
        message = std::string("the savers' turn for ") + config_path + " did not come (store status " +
                  std::to_string(status) + ")";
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

// The held savers' turn as the host layer exports it (host_save_turn.h);
// the turn itself is the store's (store_turn.cpp).
#include "quillet/host_save_turn.h"

#include <new>

#include "hostplatform/store_turn.h"

int quillet_host_hold_save_turn(const char *path)
{
    try {
        return hold_save_turn(path);
    } catch (const std::bad_alloc &) {
        return CONFIG_ERR_MEMORY;
    }
}

void quillet_host_release_save_turn(void)
{
    release_save_turn();
}

int quillet_host_held_save_count(struct quillet_host_save_count *count)
{
    save_count now;
    int status = held_save_count(now);
    if (status == CONFIG_OK) {
        count->saves = now.saves;
        count->appends = now.appends;
        count->device = static_cast<unsigned long long>(now.device);
        count->inode = static_cast<unsigned long long>(now.inode);
    }
    return status;
}

void quillet_host_next_save_appends(void)
{
    next_save_appends();
}

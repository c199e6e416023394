// The savers' turn: a write lock on a lock file beside the record, held
// while a save writes and renames its temporary (store_file.h,
// replace_file), so that no two savers ever share the temporary; and the
// turn a process holds across its saves (hold_save_turn).
#ifndef HOSTPLATFORM_STORE_TURN_H
#define HOSTPLATFORM_STORE_TURN_H

#include "hostplatform/store_status.h"
#include "hostplatform/store_sys.h"

// How long a save waits for another saver's turn to end, in milliseconds,
// before it fails. A build sets it with -DQUILLET_SAVE_LOCK_WAIT_MS=N.
extern const long store_save_lock_wait_ms;

// Takes a save's turn for the record record_name in dir on the savers'
// lock file beside it, "<record_name>.lock" (the one place that name is
// made): opens it for writing (created with mode 0600; never through a
// link, never blocking), replaces anything but a regular file there first,
// sets a looser mode back to 0600, and waits for the write lock at most
// store_save_lock_wait_ms. Returns CONFIG_OK with lock holding the turn
// until it is closed; CONFIG_ERR_LOCK_WAIT when the turn did not come
// within the wait; CONFIG_ERR_LOCK_OWNER when the lock file is another
// user's (only its owner and root may save); CONFIG_ERR_WRITE when it can
// be neither opened nor replaced.
int take_save_turn(int dir, const std::string &record_name, store_fd &lock);

// Takes the savers' turn for the record at path as a save takes it (the
// lock on "<path>.lock", waited for at most store_save_lock_wait_ms) and
// holds it until release_save_turn: no other process's save can start
// meanwhile, while this process's saves to path pass. One turn at a time:
// CONFIG_OK, or CONFIG_ERR_WRITE when it did not come, cannot be taken, or
// one is held already. Throws std::bad_alloc.
int hold_save_turn(const char *path);

// Whether this process holds the turn for the record at path (its saves
// there then pass without taking one).
bool turn_held_for(const char *path);

// Ends the held turn, if any.
void release_save_turn();

// The count of saves in the savers' lock file: each save adds one to saves
// with its turn held, before it writes (so a save that then fails counts
// too), and one to appends when it only appended notes to the record it
// read under the held turn (next_save_appends). device and inode name the
// lock file: a count is only compared with one of the same file.
struct save_count {
    unsigned long long saves = 0;
    unsigned long long appends = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// Counts a save with its turn taken: own is the save's own lock, or empty
// when the save passes under the held turn. CONFIG_OK, or CONFIG_ERR_WRITE
// when the count cannot be read or written (the save must not go on: a
// report's marking would miss it).
int count_save(const store_fd &own);

// Declares that the next save under the held turn only appends notes to
// the record as the holder read it (quillet add): it counts as an append.
// Without a held turn, nothing.
void next_save_appends();

// The count of the lock file of the held turn: CONFIG_OK, or
// CONFIG_ERR_WRITE when no turn is held or it cannot be read.
int held_save_count(save_count &count);

// The last wait of this process for a turn that did not come: how long it
// waited, and how many saves of other processes passed meanwhile (0: one
// saver held the turn all the time). Zeros when none was refused.
struct turn_wait {
    long waited_ms;
    unsigned long long saves_meanwhile;
};
turn_wait last_refused_wait();

#endif

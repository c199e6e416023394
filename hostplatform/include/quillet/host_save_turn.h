/* The savers' turn of the host store, held across saves: while a process
 * holds it for a record, no other process's save of that record can start
 * (their saves wait for it, as for any saver's turn, and fail after the
 * same bounded wait), and the holder's own saves of it pass. A device's
 * store has no such facility: only our host layer has it. */
#ifndef QUILLET_HOST_SAVE_TURN_H
#define QUILLET_HOST_SAVE_TURN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Exported by the host layer, whatever visibility the code that includes
 * this header is built with. */
#pragma GCC visibility push(default)

/* Takes the turn for the record at path (the write lock on "<path>.lock"
 * beside it), waiting at most as long as a save does. Returns CONFIG_OK,
 * or the store's failure status: the turn did not come, the lock cannot be
 * taken, or this process holds a turn already. */
int quillet_host_hold_save_turn(const char *path);

/* Ends the turn this process holds, if any. */
void quillet_host_release_save_turn(void);

/* The count of saves of the record, kept in its savers' lock file: every
 * save adds one to saves with its turn held (before it writes: a failed
 * save counts too), and one to appends when it only appended notes
 * (quillet_host_next_save_appends). device and inode name the lock file; a
 * count is only comparable with one of the same file. */
struct quillet_host_save_count {
    unsigned long long saves;
    unsigned long long appends;
    unsigned long long device;
    unsigned long long inode;
};

/* The count as it is now, with the turn held: CONFIG_OK, or the store's
 * failure status (no turn held, or the lock file cannot be read). */
int quillet_host_held_save_count(struct quillet_host_save_count *count);

/* Declares that this process's next save under its held turn only appends
 * notes to the record as it read it under the turn: it counts as an
 * append. Without a held turn, nothing. */
void quillet_host_next_save_appends(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif

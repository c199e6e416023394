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

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif

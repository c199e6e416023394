/* quillet: one persistent list of notes waiting to be reported, and the
 * report state, shared by the processes of the device.
 *
 * Every operation reports failure through its result, with one exception:
 * Quillet_GetJson lets an exception of the platform's JSON generator
 * (std::bad_alloc among them) reach the caller, having touched nothing (C
 * code cannot catch it). Nothing is logged or printed. Calls within one
 * process must come from one thread at a time.
 *
 * The headers need C11 or C++11 (the record is declared with _Alignas or
 * alignas). Installed, they are <quillet/quillet.h>, <quillet/quillet_cfg.h>
 * and the platform's declarations they include, in <quillet/platform/>. */
#ifndef QUILLET_QUILLET_H
#define QUILLET_QUILLET_H

#include "quillet_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the record with a deep copy of list (reported 0: a report is
 * pending) and saves it. The caller keeps list.
 * Returns 1 when the notes were stored; 0 when list is null, or the copy or
 * the record could not be allocated (then nothing changed and nothing was
 * written), or when the record could not be saved. After a failed save the
 * file holds the old record or, when only the final sync failed, the new
 * one; a new stamp is written all the same, so every process, this one
 * included, loads whichever it is at its next call. */
QUILLET_EXPORT int Quillet_SetNotes(const struct stringlist *list);

/* Returns 1 when a report is pending (notes stored and not yet reported or
 * dropped); 0 when not, and also when the record cannot be loaded. */
QUILLET_EXPORT int Quillet_ReportNeeded(void);

/* Marks the notes reported now: stores the time (1 when the clock reads 0),
 * discards the notes and saves.
 * Returns 0 on success; -1 when the record cannot be loaded; -3 when it
 * could not be saved (the file holds the old record with its notes or, when
 * only the final sync failed, the new one; every process loads whichever it
 * is at its next call, as after a failed Quillet_SetNotes). */
QUILLET_EXPORT int Quillet_Reported(void);

/* Marks the notes dropped without a report: stores 1, discards the notes and
 * saves. Returns 0 on success; -1 when the record cannot be loaded; -3 when
 * it could not be saved (as for Quillet_Reported). */
QUILLET_EXPORT int Quillet_NotReported(void);

/* Writes the notes to the file at path (created or truncated, opened
 * close-on-exec) as one JSON array, in list order; a note whose text is null
 * is passed over, and every note that has a text is exported.
 * Returns 0 when the file was written completely;
 *   -1 when the file could not be opened (or path is null);
 *   -2 when the record cannot be loaded (the file is not touched);
 *   -4 when no JSON text could be produced, as when a note is not valid JSON
 *      (the file is not touched);
 *   -5 when the text could not be written whole (the file holds a part).
 * An exception thrown by the JSON generator as it builds the text passes
 * through to the caller: the file is not touched then, and nothing leaks. */
QUILLET_EXPORT int Quillet_GetJson(const char *path);

#ifdef __cplusplus
}
#endif

#endif

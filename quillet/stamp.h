// The change stamp: how it is read, written and kept a regular file of its
// own mode. One space for the rules of the stamp file, for the library, which
// writes it after every save and compares it before it trusts its cached
// record, and for the tool, which reads it to look for saves. The counter
// and the stamp seen last are the library's module state (quillet.cpp).
// Not installed.
#ifndef QUILLET_STAMP_H
#define QUILLET_STAMP_H

#include <fcntl.h>
#include <stddef.h>

// The size of a stamp buffer: a stamp is at most 43 characters, and readers
// compare at most the first 63.
constexpr size_t stamp_size = 64;

// Flags of every open of the stamp file: never blocking (a FIFO there would
// wait for ever), never through a symbolic link, never taking a terminal
// for the process's own.
constexpr int stamp_flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Reads the stamp from fd, open on the stamp file: its first line (at most
// 63 characters, a newline kept) into buffer, which holds stamp_size
// characters, ended with a NUL. One read: a huge file is never read whole.
// A failed read (a directory, a FIFO whose writer has written nothing)
// leaves buffer as it was and gives false; a read that gives nothing (an
// empty file, a FIFO without a writer) empties it.
bool read_stamp_from(int fd, char *buffer);

// Reads the stamp file into buffer (read_stamp_from): an open, one read and
// a close. A file that cannot be opened (missing, a link) or read leaves
// buffer as it was and gives false.
bool read_change_stamp(char *buffer);

// Writes the stamp file with a fresh stamp "pid-time-counter", counter
// being this process's count of stamps written, advanced when a stamp file
// could be opened. written (stamp_size characters) gets the stamp when it
// was written whole, so that this process does not take its own save for
// another's; otherwise it keeps its value (a stamp not written whole
// differs from it, so this process reloads too).
//
// replaced gets the stamp this write replaces, read through the same
// descriptor right before the write, with nothing but the two calls'
// return and entry between them: a stamp another process writes in that
// gap is the only one this process can overwrite unseen. When no stamp file
// can be opened, replaced is read as usual (read_change_stamp).
//
// Anything but a regular file at the stamp's path (a link, a FIFO, a
// device, an empty directory) would hide every later save from the other
// processes: it is removed and a regular file created in its place. The
// file gets the stamp's mode, 0644, whatever the umask.
void write_change_stamp(unsigned int &counter, char *written, char *replaced);

#endif

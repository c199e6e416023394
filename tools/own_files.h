// The files the tool must never write its output over: the record, the
// change stamp and the reporter lock. A JSON array written there would make
// the record unloadable, or the stamp differ from every reader's.
#ifndef TOOLS_OWN_FILES_H
#define TOOLS_OWN_FILES_H

#include <string>

// Why path must not receive output: it names one of the tool's own files,
// by its path (after resolving links and "..", also when the file does not
// exist yet) or as the same file (device and inode: a hard link, or a link
// that reaches it). Empty when path is free to use.
std::string own_file_problem(const std::string &path);

#endif

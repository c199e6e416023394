// Configuration files that must not load, shared by the store's own tests
// (store_format_test.cpp: no record, no leak) and the library's (store_config_path_test.cpp:
// the documented results, and SetNotes replaces the file).
#ifndef TESTS_CORRUPT_FILES_H
#define TESTS_CORRUPT_FILES_H

#include <ostream>
#include <string>
#include <vector>

struct corrupt_file {
    const char *what;
    std::string contents;
};

// GoogleTest prints a case by its name (the printer of support.h serves
// only the test files' own case types).
void PrintTo(const corrupt_file *file, std::ostream *out);

// The files, each by its address: a table of pointers, so that no test
// process copies the files (one holds a line of a megabyte) at its start.
const std::vector<const corrupt_file *> &corrupt_files();

#endif

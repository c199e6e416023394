// Helpers shared by the tests: lists, files, the store seen from outside the
// library, and peer processes.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <optional>
#include <string>
#include <vector>

#include "platform/stringlist.h"
#include "quillet/quillet.h"

extern const char config_file[];
extern const char stamp_file[];

// A string list built from texts (nullopt: a node with a null text); it
// frees itself.
class test_list {
public:
    explicit test_list(const std::vector<std::optional<std::string>> &texts);
    ~test_list();
    test_list(const test_list &) = delete;
    test_list &operator=(const test_list &) = delete;
    const stringlist *head() const { return head_; }

private:
    stringlist *head_ = nullptr;
};

// The texts of a list, in order.
std::vector<std::optional<std::string>> texts_of(const stringlist *list);

bool file_exists(const char *path);
std::string read_file(const char *path);
void write_file(const char *path, const std::string &contents);

// The record in the configuration file, read with the store as another
// program would; nullopt when it does not load.
struct stored_record {
    long long reported;
    std::vector<std::optional<std::string>> notes;
};
std::optional<stored_record> load_stored();

// Writes a configuration file holding reported and notes, through the store.
void save_stored(long long reported, const std::vector<std::optional<std::string>> &notes);

// Runs program (under the build's emulator, if any) with args and input on
// its standard input, and waits for it.
struct program_result {
    int exit_code;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};
program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &input = "");

// The same for a whole command line, run as it is.
program_result run_command(std::vector<std::string> command, const std::string &input = "");

// The build's emulator as words (none on the host).
std::vector<std::string> emulator_words();

// Runs the peer program with args (see peer.cpp) and returns what it
// printed; fails the test when it does not exit 0.
std::string run_peer(const std::vector<std::string> &args);

// The stamp file's text, or nullopt when it does not exist.
std::optional<std::string> current_stamp();

#endif

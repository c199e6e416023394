#include "support.h"

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/config_store.h"

extern char **environ;

const char config_file[] = "/var/flash/quillet.cfg";
const char stamp_file[] = "/var/quillet.change";

test_list::test_list(const std::vector<std::optional<std::string>> &texts)
{
    stringlist **tail = &head_;
    for (const auto &text : texts) {
        stringlist *node = static_cast<stringlist *>(calloc(1, sizeof *node));
        node->text = text ? strdup(text->c_str()) : nullptr;
        *tail = node;
        tail = &node->next;
    }
}

test_list::~test_list()
{
    stringlist_free(&head_);
}

std::vector<std::optional<std::string>> texts_of(const stringlist *list)
{
    std::vector<std::optional<std::string>> texts;
    for (; list != nullptr; list = list->next)
        texts.push_back(list->text ? std::optional<std::string>(list->text) : std::nullopt);
    return texts;
}

bool file_exists(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0;
}

std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const char *path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    ASSERT_TRUE(out.good()) << path;
}

std::optional<stored_record> load_stored()
{
    quillet *record = nullptr;
    int status = config_varload(QUILLETCFG_struct, config_file, &record);
    if ((status & 0xffff) > 1 || record == nullptr)
        return std::nullopt;
    stored_record stored{record->reported, texts_of(record->notes)};
    config_varfree(QUILLETCFG_struct, &record);
    return stored;
}

void save_stored(long long reported, const std::vector<std::optional<std::string>> &notes)
{
    test_list list(notes);
    quillet *record = static_cast<quillet *>(config_allocstruct(QUILLETCFG_struct));
    ASSERT_NE(record, nullptr);
    record->reported = reported;
    record->notes = stringlist_copy(list.head());
    ASSERT_EQ(config_varsave(QUILLETCFG_struct, config_file, &record), 0);
    config_varfree(QUILLETCFG_struct, &record);
}

std::string run_peer(const std::vector<std::string> &args)
{
    std::vector<std::string> command;
    std::istringstream emulator(QUILLET_TEST_EMULATOR);
    for (std::string word; emulator >> word;)
        command.push_back(word);
    command.push_back(QUILLET_TEST_PEER);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; spawned == 0 && (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
    int status = 0;
    if (spawned == 0)
        waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer failed: " << output;
    return output;
}

std::optional<std::string> current_stamp()
{
    if (!file_exists(stamp_file))
        return std::nullopt;
    return read_file(stamp_file);
}

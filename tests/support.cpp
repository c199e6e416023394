#include "support.h"

#include <fcntl.h>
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

std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    std::istringstream emulator(QUILLET_TEST_EMULATOR);
    for (std::string word; emulator >> word;)
        words.push_back(word);
    return words;
}

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &input)
{
    std::vector<std::string> command = emulator_words();
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return run_command(command, input);
}

program_result run_command(std::vector<std::string> command, const std::string &input)
{
    std::vector<char *> argv;
    for (auto &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    // Standard streams go through files in the private /var: no pipe to
    // drain while waiting.
    const char in_path[] = "/var/.test-stdin";
    const char out_path[] = "/var/.test-stdout";
    const char err_path[] = "/var/.test-stderr";
    write_file(in_path, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid)
        return {-1, "", ""};
    program_result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path)};
    unlink(in_path);
    unlink(out_path);
    unlink(err_path);
    return result;
}

std::string run_peer(const std::vector<std::string> &args)
{
    program_result result = run_program(QUILLET_TEST_PEER, args);
    EXPECT_EQ(result.exit_code, 0) << "peer failed: " << result.err;
    return result.out;
}

std::optional<std::string> current_stamp()
{
    if (!file_exists(stamp_file))
        return std::nullopt;
    return read_file(stamp_file);
}

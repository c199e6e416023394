// The store's formatter writes a record a buffer at a time, into a text in
// memory or into the file a save writes: the bytes must be the same
// whatever the buffer's size and wherever its ends fall (inside an escape,
// between a line's pieces), and a sink that refuses stops the writing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "hostplatform/store_file.h"
#include "hostplatform/store_text.h"
#include "platform/stringlist.h"
#include "quillet/quillet_cfg.h"

namespace {

using texts = std::vector<std::optional<std::string>>;

// A record over texts (nullopt: a node without text), its nodes kept here.
class test_record {
public:
    test_record(long long reported, const texts &notes) : texts_(notes), nodes_(notes.size())
    {
        record_.reported = reported;
        for (size_t i = 0; i < nodes_.size(); i++) {
            nodes_[i].text = texts_[i] ? texts_[i]->data() : nullptr;
            nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
        }
        record_.notes = nodes_.empty() ? nullptr : nodes_.data();
    }
    test_record(const test_record &) = delete;
    test_record &operator=(const test_record &) = delete;

    void *get() { return &record_; }

private:
    texts texts_;
    std::vector<stringlist> nodes_;
    quillet record_ = {};
};

// Notes of every length from 0 to 300 bytes, with an escape or a run of
// them at varying places, enough for several of a save's 64 KiB buffers.
texts many_notes(size_t count)
{
    static const char *const escapes[] = {"\\", "\n", "\r", "\t", "\x01", "\x7f", "\x1f\\\n", "\xc3\xbc"};
    texts notes;
    for (size_t i = 0; i < count; i++) {
        if (i % 97 == 5) {
            notes.push_back(std::nullopt);
            continue;
        }
        std::string note(i % 301, 'a' + static_cast<char>(i % 26));
        note.insert(i % (note.size() + 1), escapes[i % 8]);
        notes.push_back(note);
    }
    return notes;
}

struct record_case {
    const char *what;
    long long reported;
    texts notes;
};

const record_case records[] = {
    {"no_notes", 0, {}},
    {"extreme_numbers", LLONG_MIN, {"1"}},
    {"escapes", LLONG_MAX, {"a\\b", "\n", "\r\n", "\t\x01\x1f\x7f", "x\\", "\\x41", "\"gr\xc3\xbc\xc3\x9f\""}},
    {"null_and_empty_texts", 1, {std::nullopt, "", std::nullopt, "", "1"}},
    {"escapes_only", 0, {std::string(5000, '\x7f'), std::string(3001, '\n'), std::string(2999, '\\')}},
    {"a_note_of_several_buffers", 1766420000, {std::string(200 * 1024, 'x') + "\n" + std::string(70 * 1024, '\x02')}},
    {"many_notes", 1766420000, many_notes(3000)},
};

void PrintTo(const record_case &c, std::ostream *out)
{
    *out << c.what;
}

// Gathers what it is given, a piece at a time.
class pieces_sink final : public text_sink {
public:
    bool take(const char *bytes, size_t count) override
    {
        pieces.emplace_back(bytes, count);
        return pieces.size() != refuse_at + 1;
    }

    std::string whole() const
    {
        std::string text;
        for (const std::string &piece : pieces)
            text += piece;
        return text;
    }

    std::vector<std::string> pieces;
    size_t refuse_at = SIZE_MAX;  // the piece it refuses (counting from 0)
};

const size_t buffer_sizes[] = {1, 2, 3, 7, 16, 61, 4096, 64 * 1024, 1024 * 1024};

class StoreStreamedText : public testing::TestWithParam<record_case> {
protected:
    StoreStreamedText() : record_(GetParam().reported, GetParam().notes) {}

    test_record record_;
};

TEST_P(StoreStreamedText, IsTheTextInMemoryWhateverTheBuffer)
{
    const std::string whole = format_record(QUILLETCFG_struct, record_.get());
    ASSERT_EQ(whole.substr(0, 15), "record quillet\n");
    record_text text(QUILLETCFG_struct, record_.get());
    for (size_t size : buffer_sizes) {
        std::vector<char> buffer(size);
        pieces_sink sink;
        EXPECT_TRUE(text.write(sink, buffer.data(), size));
        EXPECT_EQ(sink.whole(), whole) << "a buffer of " << size;
        for (const std::string &piece : sink.pieces) {
            EXPECT_FALSE(piece.empty()) << "a buffer of " << size;
            EXPECT_LE(piece.size(), size);
        }
    }
}

// A save writes the same bytes into its file.
TEST_P(StoreStreamedText, IsTheFileASaveWrites)
{
    char directory[] = "/tmp/quillet-stream-test-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/quillet.cfg";
    record_text text(QUILLETCFG_struct, record_.get());
    EXPECT_EQ(replace_file(path.c_str(), text), CONFIG_OK);

    std::string saved;
    unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(file);
    char bytes[65536];
    for (ssize_t got; file && (got = read(file.get(), bytes, sizeof bytes)) > 0;)
        saved.append(bytes, static_cast<size_t>(got));
    EXPECT_EQ(saved, format_record(QUILLETCFG_struct, record_.get()));
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "the temporary is left";
    unlink(path.c_str());
    unlink((path + ".lock").c_str());
    rmdir(directory);
}

INSTANTIATE_TEST_SUITE_P(Records, StoreStreamedText, testing::ValuesIn(records),
                         [](const testing::TestParamInfo<record_case> &param) { return param.param.what; });

// Once the sink refuses a piece (a failed write), the formatting stops:
// nothing more is handed over, and the writing says it failed. Among many
// notes, and within one note of many buffers.
TEST(StoreStreamedTextRefused, StopsAtThePieceRefused)
{
    for (const texts &notes : {many_notes(3000), texts{std::string(300 * 1024, 'x')}}) {
        test_record record(0, notes);
        record_text text(QUILLETCFG_struct, record.get());
        char buffer[4096];
        pieces_sink whole;
        ASSERT_TRUE(text.write(whole, buffer, sizeof buffer));
        ASSERT_GT(whole.pieces.size(), 6u);
        for (size_t refused : {size_t(0), size_t(1), size_t(5), whole.pieces.size() - 1}) {
            pieces_sink sink;
            sink.refuse_at = refused;
            EXPECT_FALSE(text.write(sink, buffer, sizeof buffer));
            EXPECT_EQ(sink.pieces.size(), refused + 1) << "piece " << refused << " refused";
        }
    }
}

} // namespace

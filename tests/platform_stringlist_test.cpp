// String lists keep their contract whatever made them: a list is a plain
// singly linked chain, any node may be detached and freed by its owner, in
// any order, and its texts changed as in a chain of separately allocated
// strings. The host lists pack the nodes of a copy, or of a loaded
// list, into shared blocks; these tests split such lists at every position
// and free the pieces in every order, reading what is left after each free
// (under the sanitizers a block freed too early is a use after free, one
// never freed a leak).
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/config_store.h"
#include "platform/stringlist.h"
#include "quillet/quillet_cfg.h"
#include "support.h"

namespace {

// A list the host layer made, and the texts it must hold.
struct made_list {
    stringlist *head;
    texts expected;
};

texts numbered(size_t n, size_t length)
{
    texts notes;
    for (size_t i = 0; i < n; i++) {
        std::string text = "{\"n\":" + std::to_string(i) + ",\"s\":\"";
        text += std::string(length > text.size() + 2 ? length - text.size() - 2 : 0, static_cast<char>('a' + i % 26));
        notes.push_back(text + "\"}");
    }
    return notes;
}

made_list copied(const texts &notes)
{
    test_list source(notes);
    return {stringlist_copy(source.head()), notes};
}

// The list as the store loads it (its own node maker), taken off the record.
made_list loaded(const texts &notes)
{
    save_stored(0, notes);
    quillet *record = nullptr;
    int status = config_varload(QUILLETCFG_struct, config_file, &record);
    EXPECT_EQ(status, CONFIG_OK);
    if (record == nullptr)
        return {nullptr, {}};
    stringlist *head = record->notes;
    record->notes = nullptr;
    config_varfree(QUILLETCFG_struct, &record);
    return {head, notes};
}

struct list_case {
    const char *what;
    made_list (*make)(const texts &);
    texts notes;
};

// Texts long enough to take an allocation of their own, without a string,
// empty, with escapes in the file; few nodes (every order of them is tried)
// and many (several blocks).
const std::string long_text = "\"" + std::string(5000, 'L') + "\"";
const texts mixed = {"1", std::nullopt, long_text, "\"tab\\t\\u0001\"", "", "[2]"};

const list_case list_cases[] = {
    {"copy_of_3", copied, numbered(3, 20)},
    {"copy_mixed", copied, mixed},
    {"copy_over_blocks", copied, numbered(120, 200)},
    {"loaded_3", loaded, numbered(3, 20)},
    {"loaded_mixed", loaded, mixed},
    {"loaded_over_blocks", loaded, numbered(120, 200)},
};

// The pieces of a list, each a plain list of its own.
using pieces = std::vector<stringlist *>;

// Cuts list before each of the positions (ascending, within the list).
pieces cut(stringlist *list, const std::vector<size_t> &positions)
{
    pieces parts = {list};
    stringlist *node = list;
    size_t at = 0;
    for (size_t position : positions) {
        stringlist *before = nullptr;
        while (at < position) {
            before = node;
            node = node->next;
            at++;
        }
        before->next = nullptr;
        parts.push_back(node);
    }
    return parts;
}

// Frees the pieces in the given order, checking after each free that every
// piece not yet freed still holds its texts.
void free_in_order(pieces parts, const std::vector<size_t> &order, const std::vector<texts> &expected)
{
    std::vector<bool> freed(parts.size());
    for (size_t which : order) {
        stringlist_free(&parts[which]);
        EXPECT_EQ(parts[which], nullptr);
        freed[which] = true;
        for (size_t i = 0; i < parts.size(); i++) {
            if (!freed[i]) {
                ASSERT_EQ(texts_of(parts[i]), expected[i]) << "piece " << i << " after freeing piece " << which;
            }
        }
    }
}

std::vector<texts> split_texts(const texts &all, const std::vector<size_t> &positions)
{
    std::vector<texts> parts;
    size_t from = 0;
    for (size_t position : positions) {
        parts.emplace_back(all.begin() + from, all.begin() + position);
        from = position;
    }
    parts.emplace_back(all.begin() + from, all.end());
    return parts;
}

class PlatformStringlistSplit : public testing::TestWithParam<list_case> {};

TEST_P(PlatformStringlistSplit, made_list_holds_its_texts)
{
    made_list list = GetParam().make(GetParam().notes);
    EXPECT_EQ(texts_of(list.head), list.expected);
    stringlist_free(&list.head);
    EXPECT_EQ(list.head, nullptr);
}

// Two pieces, cut at every position, freed either way round.
TEST_P(PlatformStringlistSplit, cut_anywhere_freed_either_way)
{
    size_t n = GetParam().notes.size();
    for (size_t position = 1; position < n; position++) {
        for (const std::vector<size_t> &order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
            SCOPED_TRACE("cut before node " + std::to_string(position) + ", piece " + std::to_string(order[0]) +
                         " freed first");
            made_list list = GetParam().make(GetParam().notes);
            free_in_order(cut(list.head, {position}), order, split_texts(list.expected, {position}));
        }
    }
}

// One node taken out anywhere (the pieces before it, the node, after it),
// the three freed in each of the six orders.
TEST_P(PlatformStringlistSplit, node_detached_anywhere_freed_in_every_order)
{
    size_t n = GetParam().notes.size();
    for (size_t position = 0; position < n; position++) {
        std::vector<size_t> positions;
        if (position > 0)
            positions.push_back(position);
        if (position + 1 < n)
            positions.push_back(position + 1);
        std::vector<size_t> order(positions.size() + 1);
        std::iota(order.begin(), order.end(), 0);
        do {
            SCOPED_TRACE("node " + std::to_string(position) + " detached, order " + testing::PrintToString(order));
            made_list list = GetParam().make(GetParam().notes);
            free_in_order(cut(list.head, positions), order, split_texts(list.expected, positions));
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// Every node a piece of its own: every order for a few nodes; for many,
// forwards, backwards, alternate nodes first, and from the middle out.
TEST_P(PlatformStringlistSplit, every_node_alone_freed_in_many_orders)
{
    size_t n = GetParam().notes.size();
    std::vector<size_t> positions(n - 1);
    std::iota(positions.begin(), positions.end(), 1);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::vector<size_t>> orders;
    if (n <= 6) {
        do
            orders.push_back(order);
        while (std::next_permutation(order.begin(), order.end()));
    } else {
        orders.push_back(order);
        orders.emplace_back(order.rbegin(), order.rend());
        std::vector<size_t> alternate;
        for (size_t start : {0, 1})
            for (size_t i = start; i < n; i += 2)
                alternate.push_back(i);
        orders.push_back(alternate);
        std::vector<size_t> middle_out;
        for (size_t step = 0; step < n; step++)
            middle_out.push_back(step % 2 ? n / 2 - (step + 1) / 2 : n / 2 + step / 2);
        orders.push_back(middle_out);
    }
    for (const auto &each : orders) {
        SCOPED_TRACE("order " + testing::PrintToString(each));
        made_list list = GetParam().make(GetParam().notes);
        free_in_order(cut(list.head, positions), each, split_texts(list.expected, positions));
    }
}

// A caller's own node (its own allocations) linked into the middle of a
// made list is freed with it, and the made nodes around it as well.
TEST_P(PlatformStringlistSplit, callers_node_linked_in)
{
    made_list list = GetParam().make(GetParam().notes);
    stringlist *own = static_cast<stringlist *>(calloc(1, sizeof *own));
    own->text = strdup("\"own\"");
    own->next = list.head->next;
    list.head->next = own;
    texts expected = list.expected;
    expected.insert(expected.begin() + 1, "\"own\"");
    EXPECT_EQ(texts_of(list.head), expected);
    stringlist_free(&list.head);
}

INSTANTIATE_TEST_SUITE_P(made_lists, PlatformStringlistSplit, testing::ValuesIn(list_cases), case_name());

// What an owner may do to the texts of a list it holds, as to a chain of
// separately allocated strings: each change is made to the list and to the
// texts it must then hold.
struct text_change {
    const char *what;
    void (*change)(std::vector<stringlist *> &nodes, texts &expected);
};

char *owners_string(const char *text)
{
    char *own = static_cast<char *>(malloc(strlen(text) + 1));
    strcpy(own, text);
    return own;
}

const text_change text_changes[] = {
    {"second_set_to_null",
     [](std::vector<stringlist *> &nodes, texts &expected) {
         nodes[1]->text = nullptr;
         expected[1] = std::nullopt;
     }},
    {"every_text_set_to_null",
     [](std::vector<stringlist *> &nodes, texts &expected) {
         for (size_t i = 0; i < nodes.size(); i++) {
             nodes[i]->text = nullptr;
             expected[i] = std::nullopt;
         }
     }},
    {"second_replaced_by_the_owners",
     [](std::vector<stringlist *> &nodes, texts &expected) {
         nodes[1]->text = owners_string("\"owner's\"");
         expected[1] = "\"owner's\"";
     }},
    {"every_text_replaced_by_the_owners",
     [](std::vector<stringlist *> &nodes, texts &expected) {
         for (size_t i = 0; i < nodes.size(); i++) {
             nodes[i]->text = owners_string(std::to_string(i).c_str());
             expected[i] = std::to_string(i);
         }
     }},
    {"first_and_last_swapped",
     [](std::vector<stringlist *> &nodes, texts &expected) {
         std::swap(nodes.front()->text, nodes.back()->text);
         std::swap(expected.front(), expected.back());
     }},
    {"texts_reversed",
     [](std::vector<stringlist *> &nodes, texts &expected) {
         for (size_t i = 0, j = nodes.size() - 1; i < j; i++, j--)
             std::swap(nodes[i]->text, nodes[j]->text);
         std::reverse(expected.begin(), expected.end());
     }},
    {"texts_rotated_and_one_moved_into_a_callers_node",
     [](std::vector<stringlist *> &nodes, texts &expected) {
         stringlist *own = static_cast<stringlist *>(calloc(1, sizeof *own));
         own->text = nodes[0]->text;
         for (size_t i = 0; i + 1 < nodes.size(); i++)
             nodes[i]->text = nodes[i + 1]->text;
         nodes.back()->text = owners_string("\"last\"");
         own->next = nodes[0]->next;
         nodes[0]->next = own;
         texts rotated(expected.begin() + 1, expected.end());
         rotated.push_back("\"last\"");
         rotated.insert(rotated.begin() + 1, expected[0]);
         expected = rotated;
     }},
};

class PlatformStringlistChanged : public testing::TestWithParam<list_case> {};

// Each change, then the list freed whole; and again with the second node
// detached after the change and freed first. (Under the sanitizers and
// valgrind a string freed that was not the owner's, or one left, shows.)
TEST_P(PlatformStringlistChanged, texts_changed_by_the_owner_are_freed_with_the_list)
{
    for (const text_change &c : text_changes) {
        for (bool second_alone : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (second_alone ? ", the second node freed alone first" : ""));
            made_list list = GetParam().make(GetParam().notes);
            std::vector<stringlist *> nodes;
            for (stringlist *node = list.head; node != nullptr; node = node->next)
                nodes.push_back(node);
            ASSERT_GE(nodes.size(), 3u);
            texts expected = list.expected;
            c.change(nodes, expected);
            ASSERT_EQ(texts_of(list.head), expected);
            if (second_alone) {
                stringlist *second = list.head->next;
                list.head->next = second->next;
                second->next = nullptr;
                expected.erase(expected.begin() + 1);
                stringlist_free(&second);
                EXPECT_EQ(texts_of(list.head), expected);
            }
            stringlist_free(&list.head);
            EXPECT_EQ(list.head, nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(made_lists, PlatformStringlistChanged, testing::ValuesIn(list_cases), case_name());

// Two owners of one copy's alternate nodes (so every block holds nodes of
// both) free them on two threads at once; each block is freed exactly once.
TEST(PlatformStringlistThreads, alternate_nodes_freed_on_two_threads)
{
    const texts notes = numbered(2000, 100);
    for (int round = 0; round < 20; round++) {
        made_list list = copied(notes);
        stringlist *halves[2] = {};
        stringlist **tails[2] = {&halves[0], &halves[1]};
        size_t i = 0;
        for (stringlist *node = list.head; node != nullptr; i++) {
            stringlist *next = node->next;
            node->next = nullptr;
            *tails[i % 2] = node;
            tails[i % 2] = &node->next;
            node = next;
        }
        std::thread other([&] { stringlist_free(&halves[1]); });
        stringlist_free(&halves[0]);
        other.join();
    }
}

// Bytes of the heap in use by this process, as the C library counts them
// (where an allocator of a tool's own stands in, such as valgrind's or a
// sanitizer's, they may not move at all: those count leaks their own way).
size_t heap_in_use()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 now = mallinfo2();
#else
    struct mallinfo now = mallinfo();
#endif
    return static_cast<size_t>(now.uordblks) + static_cast<size_t>(now.hblkhd);
}

// Nodes without a text are freed like any other: a copy's node made
// without a string (an allocation of its own), and a node of a block whose
// text the owner set to null (its block is freed with its last node). Many
// lists made and freed leave the heap as it was; a node passed over would
// leave an allocation, or a whole block, behind each time.
TEST(PlatformStringlistNull, nodes_without_a_text_are_freed_with_the_list)
{
    struct {
        const char *what;
        texts notes;
        bool second_set_to_null;
    } cases[] = {
        {"copy_of_a_null_text", {"1", std::nullopt, "[2]"}, false},
        {"text_in_a_block_set_to_null", {"1", "\"two\"", "[3]"}, true},
        {"every_text_null", {std::nullopt, std::nullopt}, false},
    };
    const int rounds = 4000;
    for (const auto &c : cases) {
        test_list source(c.notes);
        auto round = [&] {
            stringlist *list = stringlist_copy(source.head());
            ASSERT_NE(list, nullptr);
            if (c.second_set_to_null)
                list->next->text = nullptr;
            stringlist_free(&list);
        };
        for (int i = 0; i < 100; i++)
            round();  // the allocator's caches filled
        const size_t before = heap_in_use();
        for (int i = 0; i < rounds; i++)
            round();
        const size_t after = heap_in_use();
        // (One node's allocation left each round would be 4000 of them.)
        EXPECT_LT(after, before + 16 * 1024) << c.what << ": " << after - before << " bytes more in use after "
                                             << rounds << " lists";
    }
}

} // namespace

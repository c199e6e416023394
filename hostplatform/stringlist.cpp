// Host implementation of the device's string lists.
//
// A list stays a plain chain, and its owner may change it as it would a
// chain of separately allocated strings: detach nodes and free them in any
// order, on any thread, link in nodes of its own, set a text to null, put
// a string of its own from malloc in a node (it is freed with the list),
// or swap texts between nodes. So stringlist_free tells what to free from
// where a node lies and where its text points, never from the text alone.
//
// Every node made here lies in a block, one allocation entered in a
// registry of address ranges: a copy and the store's loader pack many
// nodes, each with its string right after it, into blocks of 8 KiB (a
// node_maker); a long text, and a node made alone, get a block of their
// own. The string starts one byte after its node, and that byte says where
// in its block the node lies: while a node's text is its own, its block is
// found from the node without the registry.
//
// A node's string lasts as long as its node: a block counts its live nodes
// and is freed with its last, wherever their texts point by then. Freeing
// a node frees its text only when that lies in no block (a string of the
// owner's; a text moved to a node of another list lasts as long as the
// node it came from), and frees the node itself only when it lies in no
// block (a node of the owner's, or one made here without a string).
#include "platform/stringlist.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "hostplatform/host_faults.h"
#include "hostplatform/stringlist_host.h"

// A block's header, on a boundary of place_unit bytes within its
// allocation; its nodes follow. A node's byte is its distance from the
// header in units of place_unit, which for a block of 8 KiB fits a byte.
struct node_maker::block {
    std::atomic<unsigned int> live;  // nodes not yet freed, plus the maker's bias while it makes them
    unsigned int skew;               // bytes from the allocation to the header
    size_t size;                     // bytes of the allocation
    block *next_dead = nullptr;      // (stringlist_free) the next block whose last node went

    char *allocation() { return reinterpret_cast<char *>(this) - skew; }

    bool holds(const void *at)
    {
        return reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(allocation()) < size;
    }
};

namespace {

using block = node_maker::block;

const uintptr_t place_unit = node_maker::place_unit;
static_assert(8 * 1024 / place_unit <= 256, "a node's place in its block fits one byte");

// While a maker makes nodes in a block, the count holds this much more than
// its nodes, so no free can take it to zero; the maker adds its nodes and
// takes the bias off when it moves on.
const unsigned int maker_bias = 1u << 31;

// The live blocks by address. Taken only when a block is made or freed and
// when stringlist_free meets a node or a text outside the block it walks.
class block_registry {
public:
    bool enter(block *b) noexcept
    {
        std::lock_guard<std::mutex> hold(lock_);
        try {
            by_start_.emplace(reinterpret_cast<uintptr_t>(b->allocation()), b);
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }

    void leave(block *b) noexcept
    {
        std::lock_guard<std::mutex> hold(lock_);
        by_start_.erase(reinterpret_cast<uintptr_t>(b->allocation()));
    }

    // The block that at lies in, or null.
    block *holding(const void *at) noexcept
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto after = by_start_.upper_bound(reinterpret_cast<uintptr_t>(at));
        if (after == by_start_.begin())
            return nullptr;
        block *b = std::prev(after)->second;
        return b->holds(at) ? b : nullptr;
    }

private:
    std::mutex lock_;
    std::map<uintptr_t, block *> by_start_;
};

// Never destroyed: a list may be freed by code that runs at exit.
block_registry &registry()
{
    alignas(block_registry) static unsigned char place[sizeof(block_registry)];
    static block_registry *one = new (place) block_registry;
    return *one;
}

char *after(stringlist *node)
{
    return reinterpret_cast<char *>(node + 1);
}

// Whether the node's text is still the string made with it: then the node
// is one of ours, and its byte finds its block.
bool holds_own_text(stringlist *node)
{
    return node->text == after(node) + 1;
}

block *block_of(stringlist *node)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(node);
    uintptr_t units = static_cast<unsigned char>(*after(node));
    return reinterpret_cast<block *>((at - units * place_unit) & ~(place_unit - 1));
}

// A block of size bytes with live nodes counted, and where its nodes may
// start; null when memory ran out.
block *new_block(size_t size, unsigned int live, char *&first)
{
    char *allocation = static_cast<char *>(malloc(size));
    if (allocation == nullptr)
        return nullptr;
    uintptr_t at = reinterpret_cast<uintptr_t>(allocation);
    unsigned int skew = static_cast<unsigned int>(((at + place_unit - 1) & ~(place_unit - 1)) - at);
    block *made = new (allocation + skew) block{{live}, skew, size};
    if (!registry().enter(made)) {
        made->~block();
        free(allocation);
        return nullptr;
    }
    first = allocation + ((skew + sizeof(block) + alignof(stringlist) - 1) & ~(alignof(stringlist) - 1));
    return made;
}

void free_block(block *b)
{
    registry().leave(b);
    char *allocation = b->allocation();
    b->~block();
    free(allocation);
}

// Counts off count nodes of b; true when they were its last.
bool count_off(block *b, unsigned int count)
{
    return b->live.fetch_sub(count, std::memory_order_acq_rel) == count;
}

// Makes a node at place in b, with room for its string (its byte first).
stringlist *place_node(block *b, char *place)
{
    stringlist *node = reinterpret_cast<stringlist *>(place);
    *after(node) = static_cast<char>((place - reinterpret_cast<char *>(b)) / place_unit);
    node->next = nullptr;
    node->text = after(node) + 1;
    node->text[0] = '\0';
    return node;
}

// A node in a block of its own, with room for a string of length bytes,
// holding the empty string; null when memory ran out.
stringlist *node_alone(size_t length)
{
    char *first;
    block *home = new_block(place_unit + sizeof(block) + alignof(stringlist) + sizeof(stringlist) + 2 + length, 1,
                            first);
    return home != nullptr ? place_node(home, first) : nullptr;
}

} // namespace

stringlist *stringlist_node(const char *text, size_t length)
{
    if (text == nullptr) {
        // Nothing to hold: a plain node, freed as an owner's node is.
        stringlist *node = static_cast<stringlist *>(malloc(sizeof(stringlist)));
        if (node != nullptr)
            *node = {nullptr, nullptr};
        return node;
    }
    stringlist *node = node_alone(length);
    if (node != nullptr) {
        memcpy(node->text, text, length);
        node->text[length] = '\0';
    }
    return node;
}

node_maker::~node_maker()
{
    finish_block();
}

// Hands the current block over to its nodes: it is freed with the last.
void node_maker::finish_block()
{
    if (block_ == nullptr)
        return;
    // (unsigned arithmetic: adds the nodes made, takes the bias off)
    if (count_off(block_, maker_bias - made_))
        free_block(block_);
    block_ = nullptr;
}

bool node_maker::start_block()
{
    finish_block();
    char *first;
    block_ = new_block(block_size, maker_bias, first);
    if (block_ == nullptr)
        return false;
    made_ = 0;
    free_ = first;
    left_ = block_size - static_cast<size_t>(first - block_->allocation());
    return true;
}

// A long text, or the first node of a new block.
stringlist *node_maker::node_elsewhere(size_t length)
{
    if (room_for(length) > block_size / 4)
        return node_alone(length);
    return start_block() ? node_with_room(length) : nullptr;
}

stringlist *stringlist_copy(const stringlist *list)
{
    if (host_fault_hit(HOST_STRINGLIST_COPY))
        return nullptr;
    node_maker maker;
    stringlist *head = nullptr;
    stringlist **tail = &head;
    for (const stringlist *node = list; node != nullptr; node = node->next) {
        stringlist *copy = node->text ? maker.node(node->text, strlen(node->text)) : stringlist_node(nullptr, 0);
        if (copy == nullptr) {
            stringlist_free(&head);
            return nullptr;
        }
        *tail = copy;
        tail = &copy->next;
    }
    return head;
}

// Nodes in a row that lie in one block are counted off together. A block
// whose last node goes is freed only after the walk: a text not yet looked
// at may lie in it.
void stringlist_free(stringlist **list)
{
    block_registry &blocks = registry();
    block *run = nullptr;  // the block of the run of nodes being walked
    unsigned int run_length = 0;
    block *dead = nullptr;  // blocks to free after the walk
    auto end_run = [&] {
        if (run != nullptr && count_off(run, run_length)) {
            run->next_dead = dead;
            dead = run;
        }
    };
    for (stringlist *node = *list; node != nullptr;) {
        stringlist *next = node->next;
        block *home;
        if (holds_own_text(node)) {
            home = block_of(node);
        } else {
            // Changed by the owner, or the owner's node: the registry says.
            home = run != nullptr && run->holds(node) ? run : blocks.holding(node);
            char *text = node->text;
            if (text != nullptr && text != after(node) && !(home != nullptr && home->holds(text)) &&
                blocks.holding(text) == nullptr)
                free(text);  // the owner's string
        }
        if (home == nullptr) {
            free(node);  // the owner's node, or one without a string
        } else {
            if (home != run) {
                end_run();
                run = home;
                run_length = 0;
            }
            run_length++;
        }
        node = next;
    }
    end_run();
    while (dead != nullptr) {
        block *b = dead;
        dead = b->next_dead;
        free_block(b);
    }
    *list = nullptr;
}

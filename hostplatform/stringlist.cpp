// Host implementation of the device's string lists.
//
// A list stays a plain chain, and its owner may change it as it would a
// chain of separately allocated strings: detach nodes and free them in any
// order, on any thread, link in nodes of its own, set a text to null, put
// a string of its own from malloc in a node (it is freed with the list),
// or swap texts between nodes. So stringlist_free tells what to free from
// where a node lies and where its text points, never from the text alone.
//
// Every node made here lies in a block, one allocation filed in a registry
// under the regions of memory it touches: a copy and the store's loader
// pack many nodes, each with its string right after it, into blocks of 8
// to 32 KiB (a node_maker); a long text, and a node made alone, get a
// block of their own. The string starts two bytes after its node, and they say where in
// its block the node lies: while a node's text is its own, its block is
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
#include <mutex>
#include <new>

#include "hostplatform/host_faults.h"
#include "hostplatform/stringlist_host.h"

// The registry files each block under every region of 64 KiB it touches,
// through links in the block itself, so entering and leaving allocate
// nothing.
struct region_link {
    uintptr_t region;           // an address's region: the address >> region_shift
    node_maker::block *owner;
    region_link *next = nullptr;  // in its bucket
};

// A block's header, on a boundary of place_unit bytes within its
// allocation; its region links follow, then its nodes. A node's place is
// its distance from the header in units of place_unit.
struct node_maker::block {
    std::atomic<unsigned int> live;  // nodes not yet freed, plus the maker's bias while it makes them
    unsigned int skew;               // bytes from the allocation to the header
    size_t size;                     // bytes of the allocation
    size_t links;                    // region links after the header
    block *next_dead = nullptr;      // (stringlist_free) the next block whose last node went

    char *allocation() { return reinterpret_cast<char *>(this) - skew; }

    bool holds(const void *at)
    {
        return reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(allocation()) < size;
    }

    region_link *link(size_t i) { return reinterpret_cast<region_link *>(this + 1) + i; }
};

namespace {

using block = node_maker::block;

const uintptr_t place_unit = node_maker::place_unit;
const size_t place_size = node_maker::place_size;
static_assert(node_maker::largest_block_size / place_unit <= 0xffff, "a node's place in its block fits its two bytes");
static_assert(sizeof(block) % alignof(region_link) == 0 && alignof(block) >= alignof(region_link), "links follow");

const unsigned int region_shift = 16;

// While a maker makes nodes in a block, the count holds this much more than
// its nodes, so no free can take it to zero; the maker adds its nodes and
// takes the bias off when it moves on.
const unsigned int maker_bias = 1u << 31;

// The live blocks by address: a hash of their regions. Taken only when a
// block is made or freed and when stringlist_free meets a node or a text
// outside the block it walks.
class block_registry {
public:
    void enter(block *b) noexcept
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < b->links; i++) {
            region_link *link = b->link(i);
            region_link *&bucket = buckets_[link->region % bucket_count];
            link->next = bucket;
            bucket = link;
        }
    }

    void leave(block *b) noexcept
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < b->links; i++) {
            region_link *link = b->link(i);
            region_link **at = &buckets_[link->region % bucket_count];
            while (*at != link)
                at = &(*at)->next;
            *at = link->next;
        }
    }

    // The block that at lies in, or null.
    block *holding(const void *at) noexcept
    {
        uintptr_t region = reinterpret_cast<uintptr_t>(at) >> region_shift;
        std::lock_guard<std::mutex> hold(lock_);
        for (region_link *link = buckets_[region % bucket_count]; link != nullptr; link = link->next) {
            if (link->region == region && link->owner->holds(at))
                return link->owner;
        }
        return nullptr;
    }

private:
    static const size_t bucket_count = 1021;
    std::mutex lock_;
    region_link *buckets_[bucket_count] = {};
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
// is one of ours, and its place finds its block.
bool holds_own_text(stringlist *node)
{
    return node->text == after(node) + place_size;
}

block *block_of(stringlist *node)
{
    unsigned short units;
    memcpy(&units, after(node), place_size);
    return reinterpret_cast<block *>((reinterpret_cast<uintptr_t>(node) - units * place_unit) & ~(place_unit - 1));
}

// The bytes from a block's header to its nodes, with links region links.
size_t before_nodes(size_t links)
{
    return (sizeof(block) + links * sizeof(region_link) + alignof(stringlist) - 1) & ~(alignof(stringlist) - 1);
}

// A block with space bytes for nodes, with live nodes counted, and where
// its nodes start; null when memory ran out.
block *new_block(size_t space, unsigned int live, char *&first)
{
    // Links for every region the allocation may touch wherever malloc puts
    // it: a span of size bytes touches at most size / 64 KiB + 2.
    size_t links = 3;
    size_t size;
    while ((size = place_unit - 1 + before_nodes(links) + space) >> region_shift > links - 2)
        links = (size >> region_shift) + 2;
    char *allocation = static_cast<char *>(malloc(size));
    if (allocation == nullptr)
        return nullptr;
    uintptr_t at = reinterpret_cast<uintptr_t>(allocation);
    unsigned int skew = static_cast<unsigned int>(((at + place_unit - 1) & ~(place_unit - 1)) - at);
    block *made = new (allocation + skew) block{{live}, skew, size, 0};
    for (uintptr_t region = at >> region_shift; region <= (at + size - 1) >> region_shift; region++)
        new (made->link(made->links++)) region_link{region, made};
    registry().enter(made);
    first = allocation + skew + before_nodes(links);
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

// Makes a node at place in b, with space for its string (its place first).
stringlist *place_node(block *b, char *place)
{
    stringlist *node = reinterpret_cast<stringlist *>(place);
    node_maker::set_place(after(node), static_cast<size_t>(place - reinterpret_cast<char *>(b)));
    node->next = nullptr;
    node->text = after(node) + place_size;
    node->text[0] = '\0';
    return node;
}

// A node in a block of its own, with space for a string of length bytes,
// holding the empty string; null when memory ran out.
stringlist *node_alone(size_t length)
{
    char *first;
    block *home = new_block(sizeof(stringlist) + place_size + length + 1, 1, first);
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
    block_ = new_block(next_size_, maker_bias, first);
    if (block_ == nullptr)
        return false;
    made_ = 0;
    free_ = first;
    left_ = next_size_;
    if (next_size_ < largest_block_size)
        next_size_ *= 2;
    return true;
}

// A long text, or the first node of a new block.
stringlist *node_maker::node_elsewhere(size_t length)
{
    if (room_for(length) > long_room)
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
        // The walk waits on each node's first bytes. A copy's or a load's
        // nodes lie in a row, so the node about eight ahead is asked for
        // now, guessed from the step to the next (a wrong guess costs only
        // the fetch: a prefetch never faults).
        uintptr_t from = reinterpret_cast<uintptr_t>(node), to = reinterpret_cast<uintptr_t>(next);
        if (next != nullptr)
            __builtin_prefetch(reinterpret_cast<const void *>(to + 8 * (to - from)));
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

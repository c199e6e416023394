// Host implementation of the device's string lists.
//
// A node made here holds its string in the same allocation. stringlist_node
// puts the string right after the node: one malloc a note. A copy, and the
// store's loader, make many nodes at once through a node_maker, which packs
// them into blocks of a few KiB: there the string starts one byte after the
// node, and that byte says where in its block the node lies, so that the
// block's header can be found from any of its nodes. The header counts the
// block's live nodes; freeing a node counts it off, and the block is freed
// with its last node. So a list stays a plain chain: any node may be
// detached and freed by its owner, in any order, on any thread.
// stringlist_free counts off a run of nodes of one block at once. Nodes made
// elsewhere, with strings of their own, are freed as well.
#include "platform/stringlist.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "hostplatform/host_faults.h"
#include "hostplatform/stringlist_host.h"

// The start of a block's nodes: a header on a boundary of header_align
// bytes within the allocation. A node's byte is its distance from the
// header in units of header_align, which for a block of 8 KiB fits a byte.
struct node_maker::block {
    std::atomic<unsigned int> live;  // nodes not yet freed, plus the maker's bias while it makes them
    unsigned int skew;               // bytes from the allocation to the header
};

namespace {

const uintptr_t header_align = node_maker::place_unit;
static_assert(8 * 1024 / header_align <= 256, "a node's place in its block fits one byte");

// While a maker makes nodes in a block, the count holds this much more than
// its nodes, so no free can take it to zero; the maker adds its nodes and
// takes the bias off when it moves on.
const unsigned int maker_bias = 1u << 31;

char *after(stringlist *node)
{
    return reinterpret_cast<char *>(node + 1);
}

bool alone(stringlist *node)
{
    return node->text == after(node);
}

bool in_block(stringlist *node)
{
    return node->text == after(node) + 1;
}

node_maker::block *block_of(stringlist *node)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(node);
    uintptr_t units = static_cast<unsigned char>(*after(node));
    return reinterpret_cast<node_maker::block *>((at - units * header_align) & ~(header_align - 1));
}

// Counts off count nodes of block; frees it when none is left.
void release(node_maker::block *block, unsigned int count)
{
    if (block->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
        char *allocation = reinterpret_cast<char *>(block) - block->skew;
        block->~block();
        free(allocation);
    }
}

} // namespace

stringlist *stringlist_node(const char *text, size_t length)
{
    stringlist *node = static_cast<stringlist *>(malloc(sizeof(stringlist) + (text ? length + 1 : 0)));
    if (node == nullptr)
        return nullptr;
    node->next = nullptr;
    node->text = nullptr;
    if (text != nullptr) {
        node->text = after(node);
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
    release(block_, maker_bias - made_);
    block_ = nullptr;
}

bool node_maker::new_block()
{
    finish_block();
    char *allocation = static_cast<char *>(malloc(block_size));
    if (allocation == nullptr)
        return false;
    uintptr_t at = reinterpret_cast<uintptr_t>(allocation);
    size_t skew = ((at + header_align - 1) & ~(header_align - 1)) - at;
    block_ = new (allocation + skew) block{{maker_bias}, static_cast<unsigned int>(skew)};
    made_ = 0;
    size_t start = (skew + sizeof(block) + alignof(stringlist) - 1) / alignof(stringlist) * alignof(stringlist);
    free_ = allocation + start;
    left_ = block_size - start;
    return true;
}

// A long text, or the first node of a new block.
stringlist *node_maker::node_elsewhere(size_t length)
{
    if (room_for(length) > block_size / 4) {
        // A long text gets an allocation of its own.
        stringlist *node = static_cast<stringlist *>(malloc(sizeof(stringlist) + length + 1));
        if (node != nullptr) {
            node->next = nullptr;
            node->text = after(node);
            node->text[0] = '\0';
        }
        return node;
    }
    return new_block() ? node_with_room(length) : nullptr;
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

void stringlist_free(stringlist **list)
{
    node_maker::block *block = nullptr;  // the block of the run of nodes being walked
    unsigned int run = 0;                // how many nodes of it
    stringlist *node = *list;
    while (node != nullptr) {
        stringlist *next = node->next;
        if (in_block(node)) {
            node_maker::block *own = block_of(node);
            if (own != block) {
                if (block != nullptr)
                    release(block, run);
                block = own;
                run = 0;
            }
            run++;
        } else {
            if (!alone(node))
                free(node->text);
            free(node);
        }
        node = next;
    }
    if (block != nullptr)
        release(block, run);
    *list = nullptr;
}

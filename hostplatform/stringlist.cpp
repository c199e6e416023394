// Host implementation of the device's string lists.
//
// A node made here holds its string in the same allocation. stringlist_node
// puts the string right after the node: one malloc a note. A copy, and the
// store's loader, make many nodes at once through a node_maker, which packs
// them into blocks of a few KiB: there the string starts one byte after the node,
// and that byte says whether the node is the first of its block, the one
// whose address the block is freed by. A list keeps a block's nodes
// together and in order, so stringlist_free frees a block once it has
// walked past its last node. Nodes made elsewhere, with strings of their
// own, are freed as well.
#include "platform/stringlist.h"

#include <stdlib.h>
#include <string.h>

#include "hostplatform/host_faults.h"
#include "hostplatform/stringlist_host.h"

namespace {

enum : char { inner_node = 0, first_node = 1 };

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

node_maker::~node_maker() = default;

stringlist *node_maker::node_with_room(size_t length)
{
    size_t need = sizeof(stringlist) + 1 + length + 1;
    need = (need + alignof(stringlist) - 1) / alignof(stringlist) * alignof(stringlist);
    if (need > block_size / 4) {
        // A long text gets an allocation of its own.
        stringlist *node = static_cast<stringlist *>(malloc(sizeof(stringlist) + length + 1));
        if (node != nullptr) {
            node->next = nullptr;
            node->text = after(node);
            node->text[0] = '\0';
        }
        return node;
    }
    char marker = inner_node;
    if (need > left_) {
        // A new block; the one before is owned by the list it was used for.
        free_ = static_cast<char *>(malloc(block_size));
        left_ = free_ != nullptr ? block_size : 0;
        if (free_ == nullptr)
            return nullptr;
        marker = first_node;
    }
    stringlist *node = reinterpret_cast<stringlist *>(free_);
    free_ += need;
    left_ -= need;
    node->next = nullptr;
    *after(node) = marker;
    node->text = after(node) + 1;
    node->text[0] = '\0';
    return node;
}

stringlist *node_maker::node(const char *text, size_t length)
{
    stringlist *made = node_with_room(length);
    if (made != nullptr) {
        memcpy(made->text, text, length);
        made->text[length] = '\0';
    }
    return made;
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
    void *block = nullptr;  // the block being walked through
    stringlist *node = *list;
    while (node != nullptr) {
        stringlist *next = node->next;
        if (in_block(node)) {
            if (*after(node) == first_node) {
                free(block);
                block = node;
            }
        } else {
            if (!alone(node))
                free(node->text);
            free(node);
        }
        node = next;
    }
    free(block);
    *list = nullptr;
}

/* The host string lists' node makers, used by the host store. */
#ifndef HOSTPLATFORM_STRINGLIST_HOST_H
#define HOSTPLATFORM_STRINGLIST_HOST_H

#include <stddef.h>
#include <string.h>

#include "platform/stringlist.h"

/* A new node holding a copy of length bytes of text, in a block of its own
 * (null text: a plain node without a string); null when memory ran out. */
struct stringlist *stringlist_node(const char *text, size_t length);

#ifdef __cplusplus
/* Makes the nodes of one list, packed several to a block, each with its
 * string just after it (and its place in the block); a text too long to
 * pack gets a block of its own.
 * Each block is freed with the last of its nodes, whatever list that node
 * is in then, in whatever order the nodes are freed, and wherever their
 * texts point then. Nodes without a string are made with stringlist_node. */
class node_maker {
public:
    node_maker() = default;
    ~node_maker();
    node_maker(const node_maker &) = delete;
    node_maker &operator=(const node_maker &) = delete;

    /* A node holding a copy of length bytes of text; null when memory ran out. */
    struct stringlist *node(const char *text, size_t length)
    {
        struct stringlist *made = node_with_room(length);
        if (made != nullptr) {
            memcpy(made->text, text, length);
            made->text[length] = '\0';
        }
        return made;
    }

    /* A node with space for a string of up to length bytes, holding the empty
     * string; null when memory ran out. */
    struct stringlist *node_with_room(size_t length)
    {
        size_t need = room_for(length);
        if (need > left_ || need > long_room)
            return node_elsewhere(length);
        struct stringlist *made = reinterpret_cast<struct stringlist *>(free_);
        char *place = reinterpret_cast<char *>(made + 1);
        set_place(place, static_cast<size_t>(free_ - reinterpret_cast<char *>(block_)));
        free_ += need;
        left_ -= need;
        made_++;
        made->next = nullptr;
        made->text = place + place_size;
        made->text[0] = '\0';
        return made;
    }

    struct block;  /* a block's header (stringlist.cpp) */
    /* A node's place in its block, the two bytes before its string, is its
     * distance from the block's header in units of place_unit. */
    static const size_t place_unit = 32;
    static const size_t place_size = 2;
    static void set_place(char *place, size_t distance)
    {
        unsigned short units = static_cast<unsigned short>(distance / place_unit);
        memcpy(place, &units, place_size);
    }

    /* A list's blocks grow from the first size to the largest, so that a
     * short list takes little memory and a long one few blocks; a node
     * that would take more than long_room gets a block of its own. */
    static const size_t largest_block_size = 32 * 1024;

private:
    // The bytes a node takes in a block: the node, its place, the text and
    // its NUL, aligned for the next node.
    static size_t room_for(size_t length)
    {
        return (sizeof(struct stringlist) + place_size + length + 1 + alignof(struct stringlist) - 1) &
               ~(alignof(struct stringlist) - 1);
    }
    struct stringlist *node_elsewhere(size_t length);
    bool start_block();
    void finish_block();

    static const size_t first_block_size = 8 * 1024;
    static const size_t long_room = 2 * 1024;
    size_t next_size_ = first_block_size;
    block *block_ = nullptr;  // the block being filled
    unsigned int made_ = 0;   // nodes made in it
    char *free_ = nullptr;    // its free rest
    size_t left_ = 0;         // the size of that
};
#endif

#endif

// Host implementation of the device's string lists. Each node that these
// functions make holds its string in the same allocation, right after the
// node: one malloc a note instead of two. Nodes made elsewhere, with
// strings of their own, are freed as well.
#include "platform/stringlist.h"

#include <stdlib.h>
#include <string.h>

#include "hostplatform/host_faults.h"
#include "hostplatform/stringlist_host.h"

stringlist *stringlist_node(const char *text, size_t length)
{
    stringlist *node = static_cast<stringlist *>(malloc(sizeof(stringlist) + (text ? length + 1 : 0)));
    if (node == nullptr)
        return nullptr;
    node->next = nullptr;
    node->text = nullptr;
    if (text != nullptr) {
        node->text = reinterpret_cast<char *>(node + 1);
        memcpy(node->text, text, length);
        node->text[length] = '\0';
    }
    return node;
}

stringlist *stringlist_copy(const stringlist *list)
{
    if (host_fault_hit(HOST_STRINGLIST_COPY))
        return nullptr;
    stringlist *head = nullptr;
    stringlist **tail = &head;
    for (const stringlist *node = list; node != nullptr; node = node->next) {
        stringlist *copy = stringlist_node(node->text, node->text ? strlen(node->text) : 0);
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
    stringlist *node = *list;
    while (node != nullptr) {
        stringlist *next = node->next;
        if (node->text != reinterpret_cast<char *>(node + 1))
            free(node->text);
        free(node);
        node = next;
    }
    *list = nullptr;
}

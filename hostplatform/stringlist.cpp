// Host implementation of the device's string lists: nodes and strings come
// from malloc.
#include "platform/stringlist.h"

#include <stdlib.h>
#include <string.h>

#include "hostplatform/host_faults.h"

stringlist *stringlist_copy(const stringlist *list)
{
    if (host_fault_hit(HOST_STRINGLIST_COPY))
        return nullptr;
    stringlist *head = nullptr;
    stringlist **tail = &head;
    for (const stringlist *node = list; node != nullptr; node = node->next) {
        stringlist *copy = static_cast<stringlist *>(malloc(sizeof *copy));
        if (copy == nullptr) {
            stringlist_free(&head);
            return nullptr;
        }
        copy->next = nullptr;
        copy->text = nullptr;
        *tail = copy;
        tail = &copy->next;
        if (node->text != nullptr) {
            copy->text = strdup(node->text);
            if (copy->text == nullptr) {
                stringlist_free(&head);
                return nullptr;
            }
        }
    }
    return head;
}

void stringlist_free(stringlist **list)
{
    stringlist *node = *list;
    while (node != nullptr) {
        stringlist *next = node->next;
        free(node->text);
        free(node);
        node = next;
    }
    *list = nullptr;
}

/* String lists of the device: plain singly linked chains of strings.
 * A list is named by a pointer to its first node; null is the empty list. */
#ifndef PLATFORM_STRINGLIST_H
#define PLATFORM_STRINGLIST_H

#ifdef __cplusplus
extern "C" {
#endif

/* The platform's functions are exported by its shared library, whatever
 * visibility the code that includes this header is built with. */
#pragma GCC visibility push(default)

struct stringlist {
    struct stringlist *next; /* following node, or null at the end */
    char *text;              /* NUL-terminated string of this node (may be null) */
};

/* Returns the head of a new, independent copy of the whole list (nodes and
 * strings) in the same order, or null when the list is empty or memory ran
 * out. The caller's list is not changed. */
struct stringlist *stringlist_copy(const struct stringlist *list);

/* Releases every node and string of *list and sets *list to null. A null
 * *list is accepted and left null. */
void stringlist_free(struct stringlist **list);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif

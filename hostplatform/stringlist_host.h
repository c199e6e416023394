/* The host string lists' node maker, used by the host store. */
#ifndef HOSTPLATFORM_STRINGLIST_HOST_H
#define HOSTPLATFORM_STRINGLIST_HOST_H

#include <stddef.h>

#include "platform/stringlist.h"

/* A new node holding a copy of length bytes of text (null text: a node
 * without a string), in one allocation; null when memory ran out. */
struct stringlist *stringlist_node(const char *text, size_t length);

#endif

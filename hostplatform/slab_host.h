/* The host slab allocator's allocating side, used by the host JSON
 * generator; memory from here is released with slab_cbcontext_free. */
#ifndef HOSTPLATFORM_SLAB_HOST_H
#define HOSTPLATFORM_SLAB_HOST_H

#include <stddef.h>

#include "platform/slab.h"

void *slab_host_alloc(size_t size);
void *slab_host_realloc(void *memory, size_t size);

#endif

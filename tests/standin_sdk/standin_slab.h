// The stand-in SDK's slab allocator, allocating side.
#ifndef STANDIN_SDK_STANDIN_SLAB_H
#define STANDIN_SDK_STANDIN_SLAB_H

#include <stddef.h>

void *standin_slab_alloc(size_t size);

#endif

// The stand-in SDK's slab allocator: malloc and free, with the count of
// what is outstanding that the test seam reads (host_slab_outstanding).
#include "standin_slab.h"

#include <stdlib.h>

#include "hostplatform/host_faults.h"
#include "platform/slab.h"

namespace {
long outstanding;
}

void *standin_slab_alloc(size_t size)
{
    void *memory = malloc(size);
    if (memory != nullptr)
        outstanding++;
    return memory;
}

void slab_cbcontext_free(void *memory, const char *, int)
{
    if (memory == nullptr)
        return;
    outstanding--;
    free(memory);
}

long host_slab_outstanding(void)
{
    return outstanding;
}

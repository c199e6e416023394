// Host stand-in for the device's slab allocator: malloc and free, with a
// count of what is outstanding so that tests can see every release (the
// count is read through the test variant's seam).
#include "hostplatform/slab_host.h"

#include <stdlib.h>

#include "hostplatform/host_faults.h"

namespace {
long outstanding;
}

void *slab_host_alloc(size_t size)
{
    void *memory = malloc(size);
    if (memory != nullptr)
        outstanding++;
    return memory;
}

void *slab_host_realloc(void *memory, size_t size)
{
    void *moved = realloc(memory, size);
    if (moved != nullptr && memory == nullptr)
        outstanding++;
    return moved;
}

void slab_cbcontext_free(void *memory, const char *, int)
{
    if (memory == nullptr)
        return;
    outstanding--;
    free(memory);
}

#ifdef QUILLET_HOST_FAULTS
long host_slab_outstanding(void)
{
    return outstanding;
}
#endif

/* The device's slab allocator; the library only releases memory with it. */
#ifndef PLATFORM_SLAB_H
#define PLATFORM_SLAB_H

#ifdef __cplusplus
extern "C" {
#endif

/* The platform's functions are exported by its shared library, whatever
 * visibility the code that includes this header is built with. */
#pragma GCC visibility push(default)

/* Releases memory handed out by the allocator. file and line name the call
 * site for the allocator's own diagnostics. A null pointer is accepted. */
void slab_cbcontext_free(void *memory, const char *file, int line);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif

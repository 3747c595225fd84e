/*
 * Trims the glibc heap, asking for no spare padding on top.
 */
#include "platform/process/heap.h"

#include <malloc.h>

namespace kelvaro {

void release_free_heap_memory() { ::malloc_trim(0); }

}  // namespace kelvaro

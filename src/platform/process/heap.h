#pragma once

namespace kelvaro {

// Gives the memory the allocator holds free, in every arena, back to the system.
void release_free_heap_memory();

}  // namespace kelvaro

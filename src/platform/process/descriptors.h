#pragma once

// Close-on-exec for descriptors that libraries open without it (a random
// source kept open for the process's life, an event loop's wake-up pipe), so
// that no program started later inherits them.

namespace kelvaro {

// Marks every open descriptor from `first` up close-on-exec; the standard
// streams (0-2) are never touched.
void mark_descriptors_close_on_exec(int first = 3);

}  // namespace kelvaro

#pragma once

// Close-on-exec for descriptors that libraries open without it (a random
// source kept open for the process's life, an event loop's wake-up pipe), so
// that no program started later inherits them.

#include <cstdint>

namespace kelvaro {

// Raises the soft limit of open files to the hard limit, as servers do: every
// phone's connection holds a descriptor. The soft limit found here is kept for
// the programs the agent starts (`original_descriptor_limit`): the process's
// one piece of global state, written here once and read by a forked child,
// which may neither allocate nor lock. Called once, early at start, before
// any other thread runs. Returns the soft limit now in force (0 where it
// cannot be read); the caller hands it to whatever is sized from it.
std::uint64_t raise_descriptor_limit();

// The soft limit of open files the process started with (the current one when
// `raise_descriptor_limit` was never called); 0 where it cannot be read.
std::uint64_t original_descriptor_limit();

// The soft limit of open files now; 0 where it cannot be read.
std::uint64_t descriptor_limit();

// Gives the process the soft limit it started with back, just before it
// starts another program in its place or in a child; async-signal-safe.
void restore_original_descriptor_limit();

// Marks every open descriptor from `first` up close-on-exec; the standard
// streams (0-2) are never touched.
void mark_descriptors_close_on_exec(int first = 3);

// Just before an exec, in a forked child too: every descriptor above the
// standard streams close-on-exec and the soft limit the agent started with
// back. Async-signal-safe (it allocates nothing, on any kernel).
void prepare_for_exec();

}  // namespace kelvaro

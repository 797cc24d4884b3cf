#pragma once

// The C library's heap, one implementation per OS (in system_<os>.cpp).

namespace wvl::platform {

// Hands heap memory that is free again back to the system. After start-up,
// a sign-in or a burst of connections the allocator would otherwise keep
// its peak for the rest of the process.
void release_free_heap() noexcept;

// Lets the process's threads share two heaps instead of one each: the
// client's threads allocate little, and every heap of its own keeps resident
// pages. Called once at start, before any other thread runs.
void share_heaps_between_threads() noexcept;

}  // namespace wvl::platform

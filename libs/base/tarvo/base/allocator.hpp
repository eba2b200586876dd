#pragma once
// Process-wide settings of the C allocator, made once at the start of main, and the return of its
// free memory to the system.

namespace tarvo::base {

// Keeps freed heap memory for reuse instead of handing it back to the system at once: a transfer
// of many small files frees and allocates the same few MiB over and over, and glibc's default
// trimming returned the top of each heap after nearly every file only to fault it in again.
void tune_allocator();

// Hands the heap's free pages back to the system: after a burst, what many connections freed at
// once stays resident otherwise, between the small blocks that are still in use.
void return_free_memory();

}  // namespace tarvo::base

#pragma once
// Process-wide settings of the C allocator, made once at the start of main.

namespace tarvo::base {

// Keeps freed heap memory for reuse instead of handing it back to the system at once: a transfer
// of many small files frees and allocates the same few MiB over and over, and glibc's default
// trimming returned the top of each heap after nearly every file only to fault it in again.
void tune_allocator();

}  // namespace tarvo::base

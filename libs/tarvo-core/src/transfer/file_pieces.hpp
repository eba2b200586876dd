#pragma once
// The sizes file data moves in, the same on both sides of a file stream. Pieces are not visible on
// the stream, so no peer depends on them: they are chosen for speed. They are larger than a small
// buffer per file, and each file stream has two of them at a time (one on the network side, one
// being read or written and hashed on the blocking pool), because smaller pieces spent their time
// in hand-offs between the threads: 256 KiB pieces moved a large file about a third slower.

#include <cstddef>

namespace tarvo::core {

inline constexpr std::size_t kFilePiece = 4 * 1024 * 1024;

// Reading or writing a piece at least this large goes to the blocking pool even when nothing
// overlaps it, so that the runtime's one thread keeps serving the other streams meanwhile; smaller
// ones cost less than the hand-off.
inline constexpr std::size_t kPoolPiece = 256 * 1024;

// A file whose bytes from the offset are at most this moves whole: read and hashed, or stored, in
// one blocking job, with its header and digest. Small files spent their time in the steps between
// (an open, a read and several writes), each a trip between threads.
inline constexpr std::size_t kWholeFile = 256 * 1024;

}  // namespace tarvo::core

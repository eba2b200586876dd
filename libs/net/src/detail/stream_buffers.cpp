/*
 * Chunks come from each buffer's ChunkPool plus a per-thread list of first-size spares, and
 * append_to_chunks grows them. SendBuffer tracks stream offsets base_, sent_, acked_ and end_,
 * with sent_chunk_ indexing the chunk that holds sent_, so unsent, mark_sent and ack_to walk only
 * the chunks they need; RecvBuffer reads the front chunk from front_pos_.
 */
#include "detail/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace tarvo::net::detail {

namespace {

// First-size chunks kept per thread for its next streams.
constexpr std::size_t kFirstKept = 64;
// Shared by every pool on the thread, so a first-size chunk freed by one stream's buffer can serve
// another stream there.
thread_local std::vector<std::vector<std::uint8_t>> first_spare;

}  // namespace

std::vector<std::uint8_t> ChunkPool::take(std::size_t capacity) {
  if (capacity == kFirstChunkSize && !first_spare.empty()) {
    auto c = std::move(first_spare.back());
    first_spare.pop_back();
    return c;
  }
  if (!spare_.empty()) {
    auto c = std::move(spare_.back());
    spare_.pop_back();
    return c;
  }
  std::vector<std::uint8_t> c;
  c.reserve(capacity);
  return c;
}

void ChunkPool::give(std::vector<std::uint8_t> chunk) {
  // Clearing keeps the capacity; chunks of other capacities, such as the in-between doubling
  // steps, are freed when `chunk` goes out of scope.
  chunk.clear();
  if (chunk.capacity() == kFirstChunkSize && first_spare.size() < kFirstKept)
    first_spare.push_back(std::move(chunk));
  else if (chunk.capacity() == kChunkSize && spare_.size() < kKeep)
    spare_.push_back(std::move(chunk));
}

void ChunkPool::give_all(Chunks& chunks) {
  for (auto& c : chunks)
    if (c.bytes.capacity() != 0) give(std::move(c.bytes));
  chunks.clear();
}

std::size_t append_to_chunks(Chunks& chunks, ChunkPool& pool,
                             std::span<const std::uint8_t> data) {
  const std::size_t total = data.size();
  while (!data.empty()) {
    if (chunks.empty() || chunks.back().full()) {
      const std::size_t before = chunks.empty() ? 0 : chunks.back().bytes.capacity();
      // Example: an empty buffer given 40 KiB asks the pool for 40 KiB; later fresh chunks ask for
      // 80, 160, then 256 KiB. A sealed last chunk counts as full.
      const std::size_t next = std::max({kFirstChunkSize, 2 * before, data.size()});
      chunks.push_back({pool.take(std::min(next, kChunkSize)), {}, false});
    }
    auto& c = chunks.back().bytes;
    const std::size_t n = std::min(data.size(), c.capacity() - c.size());
    c.insert(c.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
  return total;
}

void SendBuffer::append(std::span<const std::uint8_t> data) {
  end_ += append_to_chunks(chunks_, pool_, data);
}

void SendBuffer::append_owned(Chunk data) {
  if (data.size() == 0) return;
  // Sealing the previous chunk makes later appends start a new chunk after this one, keeping
  // stream order.
  if (!chunks_.empty()) chunks_.back().sealed = true;
  data.sealed = true;
  end_ += data.size();
  chunks_.push_back(std::move(data));
}

std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max) const {
  std::size_t count = 0;
  std::uint64_t chunk_base = sent_chunk_base_;
  for (std::size_t i = sent_chunk_; i < chunks_.size() && count < max; ++i) {
    const auto c = chunks_[i].data();
    // Example: with sent_ at 20 KiB and the chunk starting at 16 KiB, it is handed over from its 4
    // KiB mark.
    const std::uint64_t from = std::max(sent_, chunk_base) - chunk_base;
    if (from < c.size()) {
      out[count].base = const_cast<std::uint8_t*>(c.data() + from);
      out[count].len = c.size() - from;
      ++count;
    }
    chunk_base += c.size();
  }
  return count;
}

void SendBuffer::mark_sent(std::size_t n) {
  sent_ += n;
  // The index stops at a chunk that is not full even when all of it was sent, since later appends
  // still add to it.
  while (sent_chunk_ < chunks_.size() &&
         sent_ >= sent_chunk_base_ + chunks_[sent_chunk_].size() && chunks_[sent_chunk_].full()) {
    sent_chunk_base_ += chunks_[sent_chunk_].size();
    ++sent_chunk_;
  }
}

std::uint64_t SendBuffer::ack_to(std::uint64_t offset) {
  if (offset <= acked_) return 0;
  offset = std::min(offset, end_);
  const std::uint64_t newly = offset - acked_;
  acked_ = offset;
  // Only full chunks are freed: the last one may still be filling.
  while (!chunks_.empty() && chunks_.front().full() &&
         base_ + chunks_.front().size() <= acked_ && sent_chunk_ > 0) {
    // Popping only while sent_chunk_ is above zero keeps the chunk that holds sent_; each pop
    // shifts indices down, so sent_chunk_ follows.
    base_ += chunks_.front().size();
    // A writer's piece goes back to its own pool as the chunk is dropped.
    pool_.give(std::move(chunks_.front().bytes));
    chunks_.pop_front();
    --sent_chunk_;
  }
  return newly;
}

void SendBuffer::clear() {
  pool_.give_all(chunks_);
  // All offsets move to end_, so unacked() is zero, nothing is unsent, and later appends go on
  // from that offset.
  base_ = sent_chunk_base_ = end_;
  sent_ = acked_ = end_;
  sent_chunk_ = 0;
}

void RecvBuffer::append(std::span<const std::uint8_t> data) {
  size_ += append_to_chunks(chunks_, pool_, data);
}

std::size_t RecvBuffer::take(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !chunks_.empty()) {
    auto& front = chunks_.front();
    auto& c = front.bytes;
    const std::size_t n = std::min(out.size() - done, c.size() - front_pos_);
    if (n == 0) break;  // only the filling last chunk is left, and it is read out
    std::memcpy(out.data() + done, c.data() + front_pos_, n);
    done += n;
    front_pos_ += n;
    // A read-out last chunk with room is kept, front_pos_ at its end, so the next append fills it
    // and take resumes there.
    if (front_pos_ == c.size() && (front.full() || chunks_.size() > 1)) {
      pool_.give(std::move(c));
      chunks_.pop_front();
      front_pos_ = 0;
    }
  }
  size_ -= done;
  return done;
}

void RecvBuffer::clear() {
  pool_.give_all(chunks_);
  front_pos_ = 0;
  size_ = 0;
}

}  // namespace tarvo::net::detail

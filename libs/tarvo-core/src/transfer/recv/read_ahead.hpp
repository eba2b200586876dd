#pragma once
// A file stream's receive half that reads ahead: a read for less than a buffer takes whatever has
// arrived into a buffer of its own, and the next reads are served from it. A small file's header,
// bytes and digest then mostly come in one read, where each read apart was a trip to the
// connection's strand and back.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"
#include "transfer/recv/stream_buffers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace tarvo::core {

// As large as a file stream's first read ever was, so that a stream that announces much and sends
// little holds no more than before.
inline constexpr std::size_t kReadAheadBytes = 64 * 1024;

// Without room for its buffer within the stream's bound, every read goes straight to the stream.
template <typename Inner>
class ReadAhead {
 public:
  explicit ReadAhead(Inner& inner, StreamBuffers* buffers = nullptr) : inner_(inner), buffers_(buffers) {}

  // Up to out.size() bytes, at least one; 0 at the end of the stream.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) {
    if (out.empty()) co_return std::size_t{0};
    if (start_ == end_) {
      // Room as large as the buffer takes the bytes straight in, and so does every read of a stream
      // without room for the buffer.
      if (out.size() < kReadAheadBytes && !buffer_ && !direct_) {
        direct_ = buffers_ && !buffers_->reserve(kReadAheadBytes);
        if (!direct_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadBytes);  // written before read
      }
      if (out.size() >= kReadAheadBytes || direct_) {
        auto reading = inner_.read_some(out);
        co_return co_await std::move(reading);
      }
      auto reading = inner_.read_some(std::span(buffer_.get(), kReadAheadBytes));
      auto got = co_await std::move(reading);
      if (!got.ok() || *got == 0) co_return got;
      start_ = 0;
      end_ = *got;
    }
    const std::size_t n = std::min(out.size(), end_ - start_);
    std::memcpy(out.data(), buffer_.get() + start_, n);
    start_ += n;
    co_return n;
  }

  // Fills the whole span; "stream ended after {} of {} bytes" when the stream ends first.
  base::Task<base::Result<void>> read_exact(std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < out.size();) {
      auto reading = read_some(out.subspan(done));
      auto got = co_await std::move(reading);
      if (!got.ok()) co_return std::move(got).error();
      if (*got == 0) co_return base::Error::msg("stream ended after {} of {} bytes", done, out.size());
      done += *got;
    }
    co_return base::Ok{};
  }

 private:
  Inner& inner_;
  StreamBuffers* buffers_;
  bool direct_ = false;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace tarvo::core

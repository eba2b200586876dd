#pragma once
// Work on an offer that is small runs in place, larger work on the blocking pool.

#include "tarvo/base/async/runtime.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tarvo::core {

// Work on more of an offer than this (decoding it, hashing it for its id, answering it) runs on
// the blocking pool, so that the runtime's thread goes on serving the other connections meanwhile.
inline constexpr std::size_t kInPlaceBytes = 64 * 1024;

// `work` on `bytes` of an offer, in place when small, else on the blocking pool.
template <typename F>
base::Task<std::invoke_result_t<F>> run_sized(std::size_t bytes, F work) {
  if (bytes <= kInPlaceBytes) co_return work();
  auto running = base::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

}  // namespace tarvo::core

#pragma once
// Racing two waits: the first to finish wins and the other is cancelled and awaited. A race as the
// left operand flattens into one choice: race(race(a, b), c) gives a three-way variant.

#include "tarvo/base/async/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

namespace tarvo::base {

template <typename A, typename B>
auto race(Task<A> a, Task<B> b) {
  using namespace asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

}  // namespace tarvo::base

#pragma once
// Running waits side by side and taking all their results as one tuple, e.g. preparing the next
// piece of a file while the current one is on its way. As with Asio's operator, a task whose own
// result is a tuple is flattened into the outer one, so joins nest: join(join(a, b), c) gives
// (a, b, c).

#include "tarvo/base/async/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tarvo::base {

template <typename A, typename B, typename... More>
auto join(Task<A> a, Task<B> b, Task<More>... more) {
  using namespace asio::experimental::awaitable_operators;
  return ((std::move(a) && std::move(b)) && ... && std::move(more));
}

}  // namespace tarvo::base

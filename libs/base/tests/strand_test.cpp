#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/task_set.hpp"

#include <gtest/gtest.h>

using namespace tarvo::base;

namespace {

using IoStrand = asio::strand<asio::io_context::executor_type>;

Runtime& strand_rt() {
  static Runtime r(2);  // two workers, so that tasks on different strands could overlap
  return r;
}

}  // namespace

// A task started from another task runs on the starter's strand, as it did when a new strand was
// stacked on the starter's: the two never run at once. Tasks started from the runtime itself get
// strands of their own.
TEST(Strand, TasksStartedFromATaskShareItsStrandAndRootsDoNot) {
  strand_rt().block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto* parent = ex.target<IoStrand>();
    EXPECT_NE(parent, nullptr);
    if (!parent) co_return;

    TaskSet<bool> set(ex);
    set.spawn([](IoStrand p) -> Task<bool> { co_return p.running_in_this_thread(); }(*parent));
    auto child = co_await set.join_next();
    EXPECT_TRUE(child && child->ok() && **child);

    auto same = new_strand(ex);
    EXPECT_TRUE(same == ex);
    auto root_a = new_strand(strand_rt().executor());
    auto root_b = new_strand(strand_rt().executor());
    EXPECT_NE(root_a.target<IoStrand>(), nullptr);
    EXPECT_FALSE(root_a == root_b);
    EXPECT_FALSE(root_a == ex);
  }());
}

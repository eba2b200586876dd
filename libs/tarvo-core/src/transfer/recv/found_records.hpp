#pragma once
// What receives left in a folder when the node last ran: after a restart nothing runs for them, so
// each record found waits for its sender as an interrupted receive does. A returning sender of
// that transfer takes it up and resumes; else, after the wait, it is discarded.

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/core/transfer/recv/record_claims.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace tarvo::core {

// Looks for the records in each folder (on the blocking pool, before it returns) and spawns their
// wait into `tasks`.
base::Task<void> wait_for_found_records(base::TaskSet<void>& tasks,
                                        std::shared_ptr<RecordClaims> claims,
                                        std::vector<std::filesystem::path> folders,
                                        base::Clock::duration wait);

}  // namespace tarvo::core

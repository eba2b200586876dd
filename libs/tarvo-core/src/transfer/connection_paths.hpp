/*
 * Adapts a net::Connection to the PathSource that spawn_path_watch reads; watch_connection_paths
 * starts such a watch.
 */
#pragma once
// A QUIC connection as the path watch sees it.

#include "tarvo/net/connection.hpp"
#include "transfer/state/path_watch.hpp"

namespace tarvo::core {

class ConnectionPaths final : public PathSource {
 public:
  // conn_ is declared before watcher_, so it is built first and watch_paths() runs on the stored
  // connection.
  explicit ConnectionPaths(net::Connection c) : conn_(std::move(c)), watcher_(conn_.watch_paths()) {}
  std::vector<net::PathInfo> paths() const override { return conn_.paths(); }
  base::Task<void> closed() const override {
    (void)co_await conn_.closed();
  }
  base::Task<bool> changed() const override { return watcher_.updated(); }

 private:
  net::Connection conn_;
  // Mutable so that the const changed() can call updated() on it.
  mutable net::PathWatcher watcher_;
};

inline std::shared_ptr<PathWatch> watch_connection_paths(base::TaskSet<void>& owner,
                                                         std::shared_ptr<Transfer> transfer,
                                                         const net::Connection& conn) {
  return spawn_path_watch(owner, std::move(transfer), std::make_shared<ConnectionPaths>(conn));
}

}  // namespace tarvo::core

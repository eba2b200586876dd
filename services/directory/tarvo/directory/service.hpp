#pragma once
// The local directory service: HTTP API and presence websocket on one thread, SQLite storage.

#include "tarvo/base/error.hpp"
#include "tarvo/directory/service_options.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tarvo::directory {

class DirectoryService {
 public:
  // Opens the database, binds the listening address and starts serving on a thread of its own.
  static base::Result<std::unique_ptr<DirectoryService>> start(ServiceOptions options);
  ~DirectoryService();
  DirectoryService(const DirectoryService&) = delete;
  DirectoryService& operator=(const DirectoryService&) = delete;

  std::uint16_t port() const;
  // "http://host:port", the base URL clients use.
  const std::string& base_url() const;
  // Closes every connection and stops serving; the destructor does it too.
  void stop();

  struct Impl;

 private:
  explicit DirectoryService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::directory

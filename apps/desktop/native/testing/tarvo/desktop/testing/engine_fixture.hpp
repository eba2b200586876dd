#pragma once
// What the engine tests share: a private folder, environment changes undone at the end, and an
// engine on a recording AppHandle.

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/desktop/engine/engine.hpp"
#include "tarvo/desktop/testing/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace tarvo::desktop::testing {

namespace fs = std::filesystem;

inline base::Runtime& runtime() {
  // OpenSSL first: its clean-up at exit then runs after this runtime's threads have ended and
  // freed their per-thread state, not before (it would leave that state behind).
  [[maybe_unused]] static const bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  static base::Runtime rt(2);
  return rt;
}

class TempDir {
 public:
  TempDir() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            fmt::format("tarvo-engine-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets or unsets environment variables and puts them back on destruction.
class ScopedEnv {
 public:
  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
    return *this;
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The id text of a new device.
inline std::string new_device_id() { return net::SecretKey::generate().public_key().to_string(); }

// A node without relays or local discovery that sends its events to `events`; null on failure.
inline std::shared_ptr<core::Node> plain_node(net::SecretKey key, core::EventSender events,
                                              core::TransferTimings timings = {}) {
  core::NodeOptions options;
  options.secret_key = std::move(key);
  options.mdns = false;
  options.relay_choice = {core::RelayChoice::Disabled{}};
  options.timings = std::move(timings);
  auto node = runtime().block_on(core::Node::start(std::move(options), nullptr, std::move(events)));
  EXPECT_TRUE(node.ok()) << node.error().chain();
  return node.ok() ? std::make_shared<core::Node>(std::move(*node)) : nullptr;
}

// The node's address on IPv4 loopback.
inline net::PeerAddr loopback_addr(const core::Node& node) {
  net::PeerAddr to{node.endpoint().id(), {}};
  for (const auto& bound : node.endpoint().bound_addrs())
    if (bound.address().is_v4()) to.addrs.insert(net::IpAddr(boost::asio::ip::make_address("127.0.0.1"), bound.port()));
  return to;
}

struct TestEngine {
  std::shared_ptr<RecordingAppHandle> app;
  std::shared_ptr<Engine> engine;
  core::EventReceiver events;
};

// An engine whose data folder is `data_dir`, with "downloads" beside it as the downloads folder.
inline TestEngine make_engine(const fs::path& data_dir, Timings timings = {}) {
  auto app = std::make_shared<RecordingAppHandle>(data_dir, data_dir.parent_path() / "downloads");
  auto made = Engine::create(app, runtime().executor(), timings);
  EXPECT_TRUE(made.ok()) << made.error().chain();
  if (!made.ok()) return {app, nullptr, {}};
  return {app, std::move(made->engine), std::move(made->events)};
}

}  // namespace tarvo::desktop::testing

#pragma once
// A tarvo-desktop-headless process driven through its standard input and output: calls go in as
// JSON lines, and every line it writes is kept so that tests can wait for the one they need.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

class HeadlessProcess {
 public:
  using Json = nlohmann::ordered_json;

  HeadlessProcess(const std::string& binary, std::vector<std::string> args, const std::filesystem::path& err_file);
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  // Sends a call and waits for its reply line.
  Json call(const std::string& name, Json args = Json::object(),
            std::chrono::seconds limit = std::chrono::seconds(60));
  // Sends a call that may never be answered; its id.
  int send(const std::string& name, Json args = Json::object());
  // The first line from index `from` on that `match` accepts, waiting up to `limit`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::size_t from = 0,
                               std::chrono::seconds limit = std::chrono::seconds(60));
  std::size_t lines_seen() const;
  // Closes standard input and waits for the exit status: 128 + the signal for a program ended by
  // one, -1 if it did not end in time.
  int finish(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  void read_lines();

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  bool closed_ = false;
};

}  // namespace tarvo::testing

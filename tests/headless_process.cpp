/*
 * Runs a child program with its standard input, output and error redirected, and keeps its output
 * as a growing list of parsed JSON lines. The constructor forks, and a reader thread appends each
 * finished line to lines_ under mutex_ and wakes changed_. wait_for scans that list from an index,
 * sleeping on changed_ until it finds a match, output ends or the deadline passes. send writes
 * numbered requests, call pairs one with its reply line, and finish closes input and polls for the
 * exit status.
 */
#include "headless_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <gtest/gtest.h>

namespace tarvo::testing {

HeadlessProcess::HeadlessProcess(const std::string& binary, std::vector<std::string> args,
                                 const std::filesystem::path& err_file) {
  int in[2], out[2];
  // With O_CLOEXEC the parent's pipe ends do not leak into the started program; dup2 makes copies
  // without the flag, so descriptors 0 and 1 stay open across execv.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // argv[0] is the binary path, which execv also uses as the file to run.
  args.insert(args.begin(), binary);
  pid_ = ::fork();
  if (pid_ == 0) {
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A program that has ended makes writes fail instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  reader_ = std::thread([this] { read_lines(); });
}

HeadlessProcess::~HeadlessProcess() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Joining only after the kill lets the reader see end of output and stop; out_fd_ is closed
  // after the join, so the reader never reads a closed descriptor.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void HeadlessProcess::read_lines() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    auto n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A partial line stays in buffer until a later chunk brings its newline.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      auto line = Json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      std::lock_guard lock(mutex_);
      // An unparsable line still takes an index, so counts from lines_seen stay aligned with
      // lines_.
      lines_.push_back(line.is_discarded() ? Json("unparsable line") : std::move(line));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::size_t HeadlessProcess::lines_seen() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::optional<HeadlessProcess::Json> HeadlessProcess::wait_for(const std::function<bool(const Json&)>& match,
                                                               std::size_t from, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = from;;) {
    for (; i < lines_.size(); ++i)
      if (match(lines_[i])) return lines_[i];
    if (closed_) return std::nullopt;
    // On a timeout with lines still unscanned, the loop scans them once more before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size()) return std::nullopt;
  }
}

int HeadlessProcess::send(const std::string& name, Json args) {
  const int id = next_id_++;
  Json request;
  request["id"] = id;
  request["name"] = name;
  request["args"] = std::move(args);
  const auto text = request.dump() + "\n";
  EXPECT_EQ(::write(in_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return id;
}

HeadlessProcess::Json HeadlessProcess::call(const std::string& name, Json args, std::chrono::seconds limit) {
  const int id = send(name, std::move(args));
  // Scanning from 0 is enough because every id from send is new.
  auto reply = wait_for([id](const Json& l) { return l.contains("reply") && l["reply"] == id; }, 0, limit);
  if (!reply) {
    ADD_FAILURE() << name << " gave no reply";
    return Json{{"ok", false}, {"json", "no reply"}};
  }
  return *reply;
}

int HeadlessProcess::finish(std::chrono::seconds limit) {
  ::close(in_fd_);
  in_fd_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A program killed by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace tarvo::testing

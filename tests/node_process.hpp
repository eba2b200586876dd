/*
 * Forks tarvo-node with its standard output and error sent to files named after the process,
 * optionally inside a named network namespace. The parent then polls for the exit, reads the
 * output back as one JSON value per line, and waits for a serving node's first line to learn its
 * address. wait and kill_now set pid to -1 once the child is reaped, so the destructor kills and
 * reaps only a child that is still tracked.
 */
#pragma once
// Runs tarvo-node (TARVO_NODE_BIN) as a child process for the cross-component tests.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A tarvo-node process with its standard output and error in files; with `netns`, run in that
// named network namespace.
struct NodeProcess {
  pid_t pid = -1;
  fs::path out, err;

  NodeProcess(const fs::path& dir, const std::string& name, std::vector<std::string> args,
              const std::string& netns = {})
      : out(dir / (name + ".out")), err(dir / (name + ".err")) {
    args.insert(args.begin(), TARVO_NODE_BIN);
    const std::string ns_path = netns.empty() ? std::string() : "/run/netns/" + netns;
    pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (!ns_path.empty()) {
        int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        // Exit code 126 marks a namespace that could not be opened or joined; 127 follows a failed
        // execv.
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
      }
      std::vector<char*> argv;
      // The pointers come from args, which lives on in the child until execv replaces its image.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~NodeProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit code, or -1 when it did not end in time.
  int wait(std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void kill_now() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::vector<json> lines() const {
    std::ifstream in(out);
    std::vector<json> v;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) v.push_back(json::parse(l));
    return v;
  }
  std::string error_text() const {
    std::ifstream in(err);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The address line a serving node prints first.
  std::string addr() const {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto l = lines();
      // The addr field is serialised again; an empty string after 30 s means no line appeared.
      if (!l.empty()) return l.front().at("addr").dump();
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
};

}  // namespace tarvo::testing

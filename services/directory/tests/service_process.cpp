/*
 * Runs the service binary as a forked child on an ephemeral loopback port, and learns the port
 * from the first line the child writes to standard output through a pipe. start() returns only
 * once that line has arrived or the pipe has closed. The destructor kills and reaps the child, and
 * a moved-from handle holds pid 0, so only one owner does so. Memory and CPU figures are read from
 * the child's /proc files.
 */
#include "service_process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace tarvo::directory::testing {

std::optional<ServiceProcess> ServiceProcess::start(const std::string& db_path,
                                                    std::optional<unsigned> max_descriptors,
                                                    std::optional<std::string> downloads) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (max_descriptors) {
      rlimit lim{*max_descriptors, *max_descriptors};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Standard output becomes the pipe, and both original ends are closed, so the child holds the
    // write end only as its stdout.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (downloads)
      execl(TARVO_DIRECTORY_BIN, TARVO_DIRECTORY_BIN, "--listen", "127.0.0.1:0", "--db", db_path.c_str(),
            "--downloads", downloads->c_str(), static_cast<char*>(nullptr));
    else
      execl(TARVO_DIRECTORY_BIN, TARVO_DIRECTORY_BIN, "--listen", "127.0.0.1:0", "--db", db_path.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent drops its write end so that read() returns 0 and ends the loop if the child exits
  // before writing a newline.
  close(out[1]);
  // The first line is the base URL "http://127.0.0.1:PORT".
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // Built before the line is parsed, so returning nullopt below destroys it, which kills and reaps
  // the child.
  ServiceProcess child(pid, 0);
  auto colon = line.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  child.port_ = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
  return child;
}

ServiceProcess::ServiceProcess(ServiceProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)), port_(o.port_) {}

ServiceProcess::~ServiceProcess() { kill_hard(); }

void ServiceProcess::kill_hard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
}

namespace {

std::uint64_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

}  // namespace

std::uint64_t ServiceProcess::peak_rss_bytes() const { return status_bytes(pid_, "VmHWM:"); }
std::uint64_t ServiceProcess::rss_bytes() const { return status_bytes(pid_, "VmRSS:"); }

std::uint64_t ServiceProcess::cpu_ticks() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return utime + stime;
}

}  // namespace tarvo::directory::testing

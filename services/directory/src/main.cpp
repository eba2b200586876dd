// tarvo-directory [--listen 127.0.0.1:PORT] --db FILE [--relay URL]... [--downloads DIR]

#include "tarvo/directory/service.hpp"

#include "tarvo/base/log.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: tarvo-directory [--listen 127.0.0.1:PORT] --db FILE [--relay URL]... [--downloads DIR]\n";

constexpr const char* kHelp =
    "\n"
    "The local directory service, for development and tests only. Its sign-in page lets\n"
    "whoever reaches it approve a sign-in for any e-mail address, so it must not face a\n"
    "network: keep it on loopback (the default, 127.0.0.1 on a free port).\n"
    "\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:0)\n"
    "  --db FILE           the SQLite database, made if missing\n"
    "  --relay URL         a relay URL handed to clients; may be given more than once\n"
    "  --downloads DIR     serve the files of DIR at /downloads/ (an update feed)\n"
    "  --help              this text\n";

int usage() {
  std::fputs(kUsage, stderr);
  // Bad arguments exit with status 2, which keeps them apart from the status 1 of a failed start.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::base::init_logging("tarvo_directory=info,warn");
  tarvo::directory::ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    }
    // Every option except --help takes a value, so a last option with nothing after it is a usage
    // error. --help is checked first because it takes none.
    if (i + 1 >= argc) return usage();
    // A repeated --listen, --db or --downloads overwrites the earlier one, while each --relay adds
    // one more URL.
    if (arg == "--listen") options.listen = argv[++i];
    else if (arg == "--db") options.db_path = argv[++i];
    else if (arg == "--relay") options.relays.emplace_back(argv[++i]);
    else if (arg == "--downloads") options.downloads_dir = argv[++i];
    else return usage();
  }
  // Only --db is required; the other options keep their ServiceOptions values.
  if (options.db_path.empty()) return usage();

  // Wait for a stop signal on this thread while the service runs on its own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The signals are blocked before the service starts its thread, so that thread inherits the
  // mask. SIGINT and SIGTERM then stay pending for sigwait here instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto service = tarvo::directory::DirectoryService::start(std::move(options));
  if (!service) {
    std::fprintf(stderr, "tarvo-directory: %s\n", service.error().chain().c_str());
    return 1;
  }
  // The base URL goes to stdout and is flushed at once, so a process that launched the service can
  // read the port that was chosen when port 0 was asked for.
  std::printf("%s\n", (*service)->base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (*service)->stop();
  return 0;
}

// tarvo-relay --listen 127.0.0.1:PORT [--tls-cert FILE --tls-key FILE] [--url URL]

#include "relay_server.hpp"

#include "tarvo/base/log.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tarvo-relay --listen 127.0.0.1:PORT [--tls-cert FILE --tls-key FILE] "
               "[--url URL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::base::init_logging("tarvo_relay=info,warn");
  tarvo::relay::RelayServerOptions options;
  options.listen.clear();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--listen") options.listen = argv[++i];
    else if (arg == "--tls-cert") options.tls_cert = argv[++i];
    else if (arg == "--tls-key") options.tls_key = argv[++i];
    else if (arg == "--url") options.url = argv[++i];
    else return usage();
  }
  if (options.listen.empty()) return usage();

  // Wait for a stop signal on this thread while the relay runs on its own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto relay = tarvo::relay::RelayServer::start(std::move(options));
  if (!relay) {
    std::fprintf(stderr, "tarvo-relay: %s\n", relay.error().chain().c_str());
    return 1;
  }
  // The URL on the first line: what clients dial, and what a caller that asked for port 0 reads.
  std::printf("%s\n", (*relay)->url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (*relay)->stop();
  return 0;
}

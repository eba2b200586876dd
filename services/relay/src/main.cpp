// tarvo-relay --listen 127.0.0.1:PORT [--tls-cert FILE --tls-key FILE] [--url URL]
//             [--max-clients N] [--max-clients-per-address N] [--max-unproven N]
//             [--max-unproven-per-address N]
// An address of the per-address caps is an IPv4 address or an IPv6 /56.

#include "tarvo/relay/relay_server.hpp"

#include "tarvo/base/log.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tarvo-relay --listen 127.0.0.1:PORT [--tls-cert FILE --tls-key FILE] "
               "[--url URL] [--max-clients N] [--max-clients-per-address N] [--max-unproven N] "
               "[--max-unproven-per-address N]\n");
  return 2;
}

// A count of one or more.
bool parse_count(std::string_view text, std::size_t& out) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n == 0) return false;
  out = n;
  return true;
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
    else if (arg == "--max-clients") { if (!parse_count(argv[++i], options.connections.total)) return usage(); }
    else if (arg == "--max-clients-per-address") { if (!parse_count(argv[++i], options.connections.per_addr)) return usage(); }
    else if (arg == "--max-unproven") { if (!parse_count(argv[++i], options.connections.unproven)) return usage(); }
    else if (arg == "--max-unproven-per-address") {
      if (!parse_count(argv[++i], options.connections.unproven_per_addr)) return usage();
    }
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

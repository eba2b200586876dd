// endpoint-throughput: moves bytes over one and over four QUIC streams on loopback and the same
// bytes over TLS 1.3 on TCP loopback, side by side in one run, with each side's peak memory.
//
//   endpoint-throughput [--bytes N]     (default 2 GiB per run)

#include "bench.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  std::size_t bytes = std::size_t{2} << 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) {
      bytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--bytes N]\n", argv[0]);
      return 64;
    }
  }
  bytes -= bytes % 4;  // four equal streams
  const auto receiver_key = tarvo::net::SecretKey::generate();

  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  // The receiver is forked before any thread exists.
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    try {
      _exit(bench::run_receiver(pipefd[1], receiver_key, 2));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "receiver: %s\n", e.what());
      _exit(1);
    }
  }
  close(pipefd[1]);
  bench::Listening l;
  if (read(pipefd[0], &l, sizeof l) != sizeof l) {
    std::fprintf(stderr, "receiver did not start\n");
    return 1;
  }
  close(pipefd[0]);

  double one = 0, four = 0, tls = 0;
  try {
    one = bench::send_quic(receiver_key, l.quic_port, bytes, 1);
    std::printf("quic one stream:   %.0f MB/s\n", one);
    four = bench::send_quic(receiver_key, l.quic_port, bytes, 4);
    std::printf("quic four streams: %.0f MB/s\n", four);
    tls = bench::send_tls_tcp(l.tcp_port, tarvo::net::SecretKey::generate(), bytes);
    std::printf("tls over tcp:      %.0f MB/s\n", tls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sender: %s\n", e.what());
    kill(child, SIGKILL);
    return 1;
  }

  int status = 0;
  rusage child_usage{};
  wait4(child, &status, 0, &child_usage);
  rusage own{};
  getrusage(RUSAGE_SELF, &own);
  const double sender_mib = static_cast<double>(own.ru_maxrss) / 1024.0;
  const double receiver_mib = static_cast<double>(child_usage.ru_maxrss) / 1024.0;
  std::printf("peak rss: sender %.0f MiB, receiver %.0f MiB (%zu bytes per run)\n", sender_mib,
              receiver_mib, bytes);
  std::printf("one_stream_mbps=%.0f four_streams_mbps=%.0f tls_tcp_mbps=%.0f ratio=%.2f "
              "peak_rss_mib=%.0f\n",
              one, four, tls, one / tls, std::max(sender_mib, receiver_mib));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

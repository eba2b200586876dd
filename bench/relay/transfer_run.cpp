/*
 * Runs one timed file transfer between two tarvo-node child processes, in a fresh directory under
 * `work` named "direct" or "relayed". The serving node starts first, and its first output line
 * carries its address. That address is cut down to its loopback entries or, when relayed, replaced
 * by a relay-only address once the server holds a TCP socket. The clock runs from launching the
 * sender until it exits. Both processes must exit with 0 and the received file must match the
 * source's size before a TransferRun is returned and the directory removed.
 */
#include "transfer_run.hpp"

#include "tarvo/testing/relay_process_support.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace tarvo::bench {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;

namespace {

// The serving node's address with only its 127.0.0.1 entries, so that traffic stays on loopback.
std::string loopback_addr(json addr) {
  json kept = json::array();
  for (const auto& a : addr.at("addrs"))
    if (a.contains("Ip") && a.at("Ip").get<std::string>().starts_with("127.0.0.1:")) kept.push_back(a);
  addr["addrs"] = kept;
  return addr.dump();
}

}  // namespace

std::optional<TransferRun> timed_transfer(const fs::path& work, const fs::path& file,
                                          const std::string& relay_url) {
  // Each run starts from an empty directory, so a file left by an earlier run cannot pass the size
  // check below.
  const auto dir = work / (relay_url.empty() ? "direct" : "relayed");
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> serving{TARVO_NODE_BIN, "serve", "--data", (dir / "r").string(),
                                   "--accept", (dir / "dest").string(), "--once"};
  std::vector<std::string> sending{TARVO_NODE_BIN, "send", "--data", (dir / "s").string()};
  if (!relay_url.empty()) {
    for (auto* args : {&serving, &sending}) args->insert(args->end(), {"--relay", relay_url});
  }
  Child serve(dir, "serve", serving);
  const auto first = serve.first_line();
  if (first.empty()) {
    std::fprintf(stderr, "relay-bench: serve printed no address: %s\n", serve.err_text().c_str());
    return std::nullopt;
  }
  // json::parse throws on a first line that is not JSON, and at() throws when "addr" is absent;
  // nothing here catches either.
  const auto addr = json::parse(first).at("addr");
  std::string to = loopback_addr(addr);
  if (!relay_url.empty()) {
    to = testing::relay_only_addr(addr, relay_url);
    // On the relay before the sender dials: its relay connection is its only TCP socket.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         testing::tcp_sockets_of(serve.pid()) == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sending.insert(sending.end(), {"--to", to, file.string()});

  // Timing starts after the server's startup and the relay wait, so only the sender's run is
  // measured.
  const auto start = std::chrono::steady_clock::now();
  Child send(dir, "send", sending);
  const auto sent = send.wait(std::chrono::seconds(600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto served = serve.wait(std::chrono::seconds(30));
  if (sent != 0 || served != 0) {
    std::fprintf(stderr, "relay-bench: the %s transfer failed: %s%s\n",
                 relay_url.empty() ? "direct" : "relayed", send.err_text().c_str(),
                 serve.err_text().c_str());
    return std::nullopt;
  }
  std::error_code ec;
  // The error_code overload returns (uintmax_t)-1 for a missing received file, so that case counts
  // as a size mismatch instead of throwing.
  if (fs::file_size(dir / "dest" / file.filename(), ec) != fs::file_size(file)) {
    std::fprintf(stderr, "relay-bench: the received file has another size\n");
    return std::nullopt;
  }
  TransferRun run;
  run.seconds = seconds;
  // For example, 100,000,000 bytes in 2.5 s gives 40 MB/s.
  run.mbps = static_cast<double>(fs::file_size(file)) / 1e6 / seconds;
  // The path stays empty when the sender printed no completed event, and becomes "?" when that
  // event has no path.
  if (auto done = testing::completed_event(send.json_lines())) run.path = done->value("path", "?");
  fs::remove_all(dir);
  return run;
}

}  // namespace tarvo::bench

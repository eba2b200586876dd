// A headless node for tests and benchmarks: one data folder, no window, events as JSON lines.

#include "tarvo/base/allocator.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/core/directory/peer_addr_json.hpp"
#include "tarvo/core/http/url.hpp"
#include "tarvo/core/identity/identity.hpp"
#include "tarvo/core/identity/identity_lock.hpp"
#include "tarvo/core/node/node.hpp"
#include "tarvo/core/transfer/state/decline_reason_text.hpp"
#include "tarvo/core/util/transfer_id.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::core;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  tarvo-node serve --data DIR (--accept FOLDER | --decline REASON) [--port N] [--once]\n"
    "                   [--relay URL]... [--mdns]\n"
    "      Starts a node with DIR/identity.key, prints {\"addr\": ...} first, answers every offer\n"
    "      by the policy and prints every event as one JSON line. REASON is one of\n"
    "      not_authorized, quota_exceeded, too_large, declined, busy. With --once it exits 0\n"
    "      after its first completed receive and 1 after a failed one.\n"
    "  tarvo-node send --data DIR --to PEERADDR_JSON [--relay URL]... [--mdns] PATH...\n"
    "      Sends the paths to that address, prints every event as one JSON line, exits 0 when\n"
    "      the transfer completes and 1 when it fails, with the reason on standard error.\n"
    "  --relay URL (repeatable) uses only these relay servers; without it the node uses none.\n"
    "  SIGINT cancels every unfinished transfer; the node then ends as the outcome says.\n"
    "  --mdns turns on local-network discovery: the node announces itself, and a peer address\n"
    "      without IP addresses is looked up on the local network by its id.\n";

struct Args {
  std::string mode;
  fs::path data;
  std::optional<fs::path> accept;
  std::optional<DeclineReason> decline;
  std::optional<std::uint16_t> port;
  bool once = false;
  std::string to;
  std::vector<fs::path> paths;
  std::vector<std::string> relays;
  bool mdns = false;
};

std::optional<DeclineReason> parse_reason(std::string_view s) {
  using K = DeclineReason::Kind;
  static constexpr std::pair<std::string_view, K> kReasons[] = {
      {"not_authorized", K::not_authorized}, {"quota_exceeded", K::quota_exceeded},
      {"too_large", K::too_large},           {"declined", K::declined},
      {"busy", K::busy},
  };
  for (auto [name, kind] : kReasons)
    if (s == name) return DeclineReason{kind, {}};
  return std::nullopt;
}

base::Result<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return base::Error("missing mode");
  Args a;
  a.mode = argv[1];
  if (a.mode != "serve" && a.mode != "send") return base::Error::msg("unknown mode {}", a.mode);
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> base::Result<std::string> {
      if (i + 1 >= argc) return base::Error::msg("{} needs a value", arg);
      return std::string(argv[++i]);
    };
    if (arg == "--data") {
      TARVO_TRY(v, value());
      a.data = v;
    } else if (arg == "--accept" && a.mode == "serve") {
      TARVO_TRY(v, value());
      a.accept = fs::absolute(v);
    } else if (arg == "--decline" && a.mode == "serve") {
      TARVO_TRY(v, value());
      a.decline = parse_reason(v);
      if (!a.decline) return base::Error::msg("unknown decline reason {}", v);
    } else if (arg == "--port" && a.mode == "serve") {
      TARVO_TRY(v, value());
      unsigned long n = 0;
      try {
        n = std::stoul(v);
      } catch (...) {
        return base::Error::msg("bad port {}", v);
      }
      if (n > 65535) return base::Error::msg("bad port {}", v);
      a.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--once" && a.mode == "serve") {
      a.once = true;
    } else if (arg == "--relay") {
      // In the normalised form that addresses carry, so that a peer's relay URL matches it.
      TARVO_TRY(v, value());
      auto url = core::normalize_url(v);
      if (!url) return base::Error::msg("bad relay URL {}: {}", v, url.error().message());
      a.relays.push_back(std::move(*url));
    } else if (arg == "--mdns") {
      a.mdns = true;
    } else if (arg == "--to" && a.mode == "send") {
      TARVO_TRY(v, value());
      a.to = v;
    } else if (a.mode == "send" && !arg.starts_with("--")) {
      a.paths.emplace_back(arg);
    } else {
      return base::Error::msg("unknown option {}", arg);
    }
  }
  if (a.data.empty()) return base::Error("--data is required");
  if (a.mode == "serve" && !a.accept == !a.decline) return base::Error("give one of --accept or --decline");
  if (a.mode == "send" && (a.to.empty() || a.paths.empty())) return base::Error("send needs --to and paths");
  return a;
}

class PolicyHandler final : public OfferHandler {
 public:
  explicit PolicyHandler(OfferDecision d) : decision_(std::move(d)) {}
  base::Task<OfferDecision> decide(net::EndpointId, OfferSummary, OfferWaiting&) override { co_return decision_; }

 private:
  OfferDecision decision_;
};

void print_line(const base::json::OrderedJson& j) {
  std::string line = j.dump(-1, ' ', false, base::json::OrderedJson::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints events until the outcome the mode waits for; the exit code.
base::Task<int> print_events(EventReceiver events, Direction direction, bool stop_on_outcome) {
  while (auto e = co_await events.recv()) {
    print_line(event_to_json(*e));
    if (!stop_on_outcome) continue;
    const TransferSnapshot* s = nullptr;
    bool completed = false;
    if (auto* c = std::get_if<Event::TransferCompleted>(&e->kind)) s = &c->snapshot, completed = true;
    if (auto* f = std::get_if<Event::TransferFailed>(&e->kind)) s = &f->snapshot;
    if (!s || s->direction != direction) continue;
    if (!completed) std::cerr << "transfer failed: " << status_text(s->status) << "\n";
    co_return completed ? 0 : 1;
  }
  co_return 1;
}

// A complete receive still has its last word to the sender on the way (the sender hears that every
// file is verified only once that arrives), and closes its connection once the sender has read it,
// or after a wait of its own. A node stopped before that would cut the word off, and its sender
// would keep offering the transfer to a node that has gone. A closed connection lingers for a few
// round trips to send its close again where the first was lost; a sender stopped before that
// leaves its receiver to find out at its idle time-out, and then to wait for a sender that
// cancelled.
base::Task<void> let_connections_close(Node& node, base::Clock::duration bound) {
  const auto until = base::Clock::now() + bound;
  for (;;) {
    auto stats = co_await node.endpoint().stats();
    if (stats.connections == 0 || base::Clock::now() >= until) co_return;
    co_await base::sleep(std::chrono::milliseconds(50));
  }
}

// At SIGINT every transfer that has not finished is cancelled, as a user would.
base::Task<void> cancel_on_interrupt(std::shared_ptr<ProtocolState> state) {
  boost::asio::signal_set interrupt(co_await base::asio::this_coro::executor, SIGINT);
  auto [error, signal] = co_await interrupt.async_wait(boost::asio::as_tuple(base::asio::use_awaitable));
  if (error) co_return;
  for (const auto& t : registry_list(state->transfers))
    if (!t.status.is_terminal())
      if (auto id = parse_transfer_id(t.id)) registry_cancel(state->transfers, *id);
}

// Serves or sends by the mode; the exit code.
base::Task<int> drive(Node& node, Args args, EventReceiver rx) {
  node.state()->tasks->spawn(cancel_on_interrupt(node.state()));
  if (args.mode == "serve") {
    base::json::OrderedJson first;
    first["addr"] = peer_addr_to_json(own_peer_addr(node));
    print_line(first);
    auto printing = print_events(std::move(rx), Direction::receive, args.once);
    const int code = co_await std::move(printing);
    if (args.once) {
      auto closing = let_connections_close(node, std::chrono::seconds(15));
      co_await std::move(closing);
    }
    co_return code;
  }

  auto doc = base::json::Document::parse(args.to);
  if (!doc.ok()) {
    std::cerr << "tarvo-node: --to: " << doc.error().chain() << "\n";
    co_return 2;
  }
  auto peer = read_peer_addr(base::json::root_value(*doc));
  if (!peer.ok()) {
    std::cerr << "tarvo-node: --to: " << peer.error().chain() << "\n";
    co_return 2;
  }
  auto sending = node.send(std::move(*peer), std::move(args.paths));
  auto id = co_await std::move(sending);
  if (!id.ok()) {
    std::cerr << "transfer failed: " << id.error().chain() << "\n";
    co_return 1;
  }
  auto printing = print_events(std::move(rx), Direction::send, true);
  const int code = co_await std::move(printing);
  auto closing = let_connections_close(node, std::chrono::seconds(5));
  co_await std::move(closing);
  co_return code;
}

base::Task<int> run(Args args) {
  // Held until the process ends: one node per data folder.
  auto lock = lock_identity(args.data);
  if (!lock.ok()) {
    std::cerr << "tarvo-node: " << lock.error().chain() << "\n";
    co_return 2;
  }
  auto identity = load_or_create_identity(args.data);
  if (!identity.ok()) {
    std::cerr << "tarvo-node: " << identity.error().chain() << "\n";
    co_return 2;
  }
  NodeOptions options;
  options.secret_key = identity->secret;
  options.bind_port = args.port;
  options.mdns = args.mdns;
  if (args.accept) options.receive_folders = {*args.accept};
  if (args.relays.empty())
    options.relay_choice.choice = RelayChoice::Disabled{};
  else
    options.relay_choice.choice = RelayChoice::Custom{args.relays};
  // A sending node has no policy of its own: it declines whatever is offered to it.
  auto decision = args.accept    ? OfferDecision::accept(*args.accept)
                  : args.decline ? OfferDecision::decline(*args.decline)
                                 : OfferDecision::decline({DeclineReason::Kind::declined, {}});

  auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
  auto starting = Node::start(options, std::make_shared<PolicyHandler>(std::move(decision)), tx);
  auto node = co_await std::move(starting);
  tx.reset();
  if (!node.ok()) {
    std::cerr << "tarvo-node: " << node.error().chain() << "\n";
    co_return 2;
  }

  auto driving = drive(*node, std::move(args), std::move(rx));
  int code = co_await std::move(driving);
  // Nothing of the node outlives it: its connections are closed and its tasks have ended.
  auto stopping = node->shutdown();
  co_await std::move(stopping);
  co_return code;
}

}  // namespace

int main(int argc, char** argv) {
  base::tune_allocator();
  if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  auto args = parse_args(argc, argv);
  if (!args.ok()) {
    std::cerr << "tarvo-node: " << args.error().message() << "\n" << kUsage;
    return 2;
  }
  base::init_logging();
  base::Runtime runtime;
  return runtime.block_on(run(std::move(*args)));
}

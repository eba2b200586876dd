/*
 * Starts a peer node and sends from it. Start turns NodeOptions into transport limits and relay
 * and mDNS settings, binds an endpoint, and fills one shared ProtocolState. The router then hands
 * every incoming connection for the protocol label to receive_transfer through TarvoProtocol.
 * Node::send plans a selection off the coroutine, derives a transfer id from both ends' ids and
 * the encoded manifest, and starts progress and send tasks only for a new registry entry. Every
 * background task (address watcher, found-record waits, transfers) lives in the state's TaskSet,
 * which shutdown drains after the router has stopped.
 */
#include "tarvo/core/node/node.hpp"

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "transfer/recv/found_records.hpp"
#include "transfer/recv/receive_task.hpp"
#include "transfer/send/send_loop.hpp"
#include "transfer/send/send_plan.hpp"
#include "transfer/state/progress_task.hpp"

#include <algorithm>

namespace tarvo::core {
namespace {

// Router handler for the protocol label; it holds a share of the node's state so that each
// accepted connection runs receive_transfer against the same registry, handler and event channel.
class TarvoProtocol final : public net::ProtocolHandler {
 public:
  explicit TarvoProtocol(std::shared_ptr<ProtocolState> s) : state_(std::move(s)) {}
  std::string debug_text() const override { return "TarvoProtocol"; }
  base::Task<base::Result<void>> accept(net::Connection conn) override {
    // The remote id is read before the connection is moved into receive_transfer, which leaves
    // conn moved-from.
    auto peer = conn.remote_id();
    auto received = receive_transfer(std::move(conn), peer, state_);
    co_return co_await std::move(received);
  }

 private:
  std::shared_ptr<ProtocolState> state_;
};

}  // namespace

// Sends an AddrChanged event for the first address and then only when the address differs from the
// last one sent, so repeated updates with the same address are dropped. It ends when a send
// returns false or when updated() reports the watcher closed.
base::Task<void> watch_node_addr(net::AddrWatcher watcher, EventSender events) {
  std::optional<net::PeerAddr> last;
  for (;;) {
    auto current = watcher.current();
    if (!last || *last != current) {
      last = current;
      // Named first: GCC 12 destroys temporaries of a co_await inside a condition twice.
      Event changed{Event::AddrChanged{current}};
      bool sent = co_await events.send(std::move(changed));
      if (!sent) co_return;
    }
    bool open = co_await watcher.updated();
    if (!open) co_return;
  }
}

// Default maps to the preset relays and Disabled to none. A custom list keeps each URL once, in
// first-seen order: a, b, a gives [a, b]. An empty custom list stays in list mode with no URLs, so
// it means no relay rather than the preset.
net::RelayConfig relay_config(const RelayChoice& relay_choice) {
  using Mode = net::RelayConfig::Mode;
  if (std::holds_alternative<RelayChoice::Default>(relay_choice.choice)) return {Mode::preset, {}};
  if (std::holds_alternative<RelayChoice::Disabled>(relay_choice.choice)) return {Mode::off, {}};
  net::RelayConfig list{Mode::list, {}};
  for (const auto& url : std::get<RelayChoice::Custom>(relay_choice.choice).urls) {
    net::RelayUrl relay{url};
    if (std::find(list.urls.begin(), list.urls.end(), relay) == list.urls.end()) list.urls.push_back(relay);
  }
  return list;
}

base::Task<base::Result<Node>> Node::start(NodeOptions options, std::shared_ptr<OfferHandler> handler,
                                           EventSender events) {
  // An idle_timeout that IdleTimeout::from rejects ends start with that error before anything is
  // bound.
  TARVO_CO_TRY(idle, net::IdleTimeout::from(options.idle_timeout));
  net::TransportConfig transport;
  transport.max_concurrent_bidi_streams = 256;
  transport.stream_receive_window = options.stream_receive_window;
  transport.receive_window = options.receive_window;
  transport.send_window = options.send_window;
  transport.keep_alive_interval = options.keep_alive;
  transport.max_idle_timeout = idle;

  auto ex = co_await base::asio::this_coro::executor;
  auto own_id = options.secret_key.public_key();
  // Only the protocol label is offered, and the mDNS service name is set only when options.mdns is
  // true; the trusted peers go both to the endpoint and, below, to the state.
  net::EndpointOptions eo{options.secret_key, {std::string(kProtocolLabel)}, transport, options.bind_port,
                         relay_config(options.relay_choice),
                         options.mdns ? std::optional<std::string>(kMdnsService) : std::nullopt};
  eo.trusted = options.trusted_peers;
  auto bound = net::Endpoint::bind(ex, std::move(eo));
  if (!bound.ok()) {
    // When a bind port was asked for, a failed bind is reported as an invalid port with the
    // underlying message; otherwise the error keeps its own text with added context.
    if (options.bind_port) co_return base::Error::msg("invalid bind port: {}", bound.error().message());
    co_return std::move(bound).error().context("binding the peer endpoint failed");
  }

  // This state is shared by TarvoProtocol, the address watcher and every send task, so all of them
  // see one registry and one task set.
  auto state = std::make_shared<ProtocolState>();
  state->own_id = own_id;
  state->offer_handler = std::move(handler);
  state->events = events;
  state->parallel_files = options.parallel_files;
  state->timings = options.timings;
  state->trusted = options.trusted_peers;
  state->tasks = std::make_shared<base::TaskSet<void>>(ex, "the peer node");
  // Before the first connection is accepted: a sender that comes back takes its record up.
  auto finding =
      wait_for_found_records(*state->tasks, state->records, std::move(options.receive_folders),
                             state->timings.sender_return);
  co_await std::move(finding);

  auto router = net::RouterBuilder(*bound)
                    .accept(std::string(kProtocolLabel), std::make_shared<TarvoProtocol>(state))
                    .spawn(ex);
  // The watcher runs in the state's task set, so shutdown waits for it along with the transfers.
  state->tasks->spawn(watch_node_addr(bound->watch_addr(), events));
  co_return Node(std::move(*bound), std::move(router), std::move(state));
}

base::Task<base::Result<TransferId>> Node::send(net::PeerAddr peer, std::vector<std::filesystem::path> paths) {
  // build_send_plan runs through spawn_blocking rather than on the executor; the paths are moved
  // into the closure, which owns them there.
  auto planning = base::spawn_blocking([paths = std::move(paths)] { return build_send_plan(paths); });
  auto planned = co_await std::move(planning);
  TARVO_CO_TRY(plan, std::move(planned));
  auto encoded = encode_manifest(plan.manifest);
  // The same selection sent to the same peer encodes to the same manifest and so gets the same id.
  auto id = derive_transfer_id(state_->own_id, peer.id, encoded);

  auto entry = registry_get_or_insert(state_->transfers, id, Direction::send, peer.id,
                                      plan.manifest.root_name, std::nullopt);
  // If the id is already in the registry, the running transfer is left as it is and its id is
  // returned; no second task starts.
  if (!entry.is_new) co_return id;
  // The totals are stored before either task is spawned.
  entry.transfer->total_bytes.store(plan.manifest.total_bytes);
  entry.transfer->total_files.store(static_cast<std::uint32_t>(plan.manifest.files.size()));
  spawn_progress_task(*state_->tasks, entry.transfer, state_->events);
  spawn_send_task(*state_->tasks,
                  SendTask{std::make_shared<const SendPlan>(std::move(plan)), endpoint_, entry.transfer,
                           state_->events, std::move(peer), state_->parallel_files, state_->timings,
                           state_->tasks});
  co_return id;
}

// Holds its own reference to the task set so that it stays alive across both awaits.
base::Task<void> Node::shutdown() {
  auto tasks = state_->tasks;
  // The router stops accepting and closes the endpoint, which ends every connection; the
  // transfers' tasks then stop at their next wait.
  co_await router_.shutdown();
  co_await tasks->shutdown();
}

net::PeerAddr own_peer_addr(const Node& node) { return node.endpoint().own_addr(); }

}  // namespace tarvo::core

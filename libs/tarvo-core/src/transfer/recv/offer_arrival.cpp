/*
 * Reads a new connection's first frame. It accepts the control stream, takes a place among the
 * open offers for the sender as sender_holder counts it, and grows the frame lease step by step
 * while the decoder takes in the body and OfferCheck checks it. Once the root name has come from
 * an untrusted sender, the application is asked while ArrivalTime stands still. A refusal ends the
 * read, and a newly trusted sender has its leases moved. After a message that is not refused, the
 * frame's remaining bytes are drained.
 */
#include "transfer/recv/offer_arrival.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/net/source_network.hpp"
#include "transfer/recv/manifest_check.hpp"
#include "transfer/recv/run_sized.hpp"

#include <array>

namespace tarvo::core {
namespace {

// The offer's checks while it is decoded: the protocol version, then the manifest's.
class OfferCheck final : public OfferVisitor {
 public:
  // The manifest check's memory grows the frame lease, so the decoded bytes and the check share
  // one bound.
  explicit OfferCheck(BudgetLease& frame)
      : manifest_([&frame](std::size_t n) { return frame.grow(n); }) {}

  std::optional<DeclineReason> version(std::uint16_t v) override {
    if (v >= kOldestProtocolVersion && v <= kProtocolVersion) return std::nullopt;
    return DeclineReason::other(fmt::format("unsupported protocol version {}", v));
  }
  std::optional<DeclineReason> root_name(std::string_view name) override {
    auto refused = manifest_.root_name(name);
    // root_ is set only when the name passes; arrival takes it as the sign that the start of the
    // offer has come.
    if (!refused) root_.emplace(name);
    return refused;
  }
  std::optional<DeclineReason> file(const FileEntryView& entry) override {
    return manifest_.file(entry);
  }
  std::optional<DeclineReason> dir(std::string_view path) override { return manifest_.dir(path); }
  std::optional<DeclineReason> end(const CompactManifest& m) override { return manifest_.end(m); }
  bool reserve(std::size_t bytes) override { return manifest_.reserve(bytes); }
  void expect(std::uint64_t entries) override { manifest_.expect(entries); }

  std::uint32_t top_level_count() const { return manifest_.top_level_count(); }
  // The root name, once the start of the offer has come and passed.
  const std::optional<std::string>& root() const { return root_; }

 private:
  ManifestCheck manifest_;
  std::optional<std::string> root_;
};

// The sender as the node's bounds count it: trusted or not, and the host and network it sends
// from over a direct path. A relayed connection has neither: the relay is not its source.
BudgetHolder sender_holder(const net::Connection& conn, const net::EndpointId& peer,
                           const net::TrustedPeers* trusted) {
  BudgetHolder who(peer);
  who.trusted = trusted && trusted->contains(peer);
  std::optional<boost::asio::ip::address> from;
  for (const auto& path : conn.paths()) {
    const auto* ip = std::get_if<net::IpAddr>(&path.remote);
    // A path is taken if it is selected, or if it is validated and no address was taken yet. A
    // selected path replaces an earlier one and ends the search; relayed paths carry no IpAddr and
    // are skipped.
    if (!ip || !(path.selected || (path.validated && !from))) continue;
    from = ip->address();
    if (path.selected) break;
  }
  // An IPv4-mapped address is taken in its IPv4 form, so ::ffff:a.b.c.d counts as the same host as
  // a.b.c.d.
  if (from && from->is_v6() && from->to_v6().is_v4_mapped())
    from = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, from->to_v6());
  if (from) {
    who.host = *from;
    who.network = net::source_network(*from);
  }
  return who;
}

// From now on the sender counts among the trusted, with what its offer holds so far.
void count_as_trusted(BudgetHolder& who, BudgetLease& place, BudgetLease& frame) {
  who.trusted = true;
  (void)place.move_to(who);
  (void)frame.move_to(who);
}

}  // namespace

// Each stop or go_on wakes the sleep so that the time left is worked out again. While asking_ is
// set, it only waits for the next change.
base::Task<void> ArrivalTime::over() {
  for (;;) {
    if (asking_.load()) {
      co_await changed_.notified();
      continue;
    }
    const auto left =
        base::Clock::duration(left_.load()) - (base::Clock::now() - counting_since_.load());
    if (left <= base::Clock::duration::zero()) co_return;
    auto waiting = base::race(base::sleep(left), changed_.notified());
    (void)co_await std::move(waiting);
  }
}

void ArrivalTime::stop() {
  // Takes off what passed since counting began, so left_ keeps only what remains; go_on then
  // counts again from now.
  left_ -= (base::Clock::now() - counting_since_.load()).count();
  asking_ = true;
  changed_.notify();
}

void ArrivalTime::go_on() {
  counting_since_ = base::Clock::now();
  asking_ = false;
  changed_.notify();
}

base::Task<base::Result<ArrivedOffer>> arrival(net::Connection& conn, const net::EndpointId& peer,
                                               ProtocolState& state, ArrivalTime& time) {
  auto control = co_await conn.accept_bi();
  if (!control.ok()) co_return std::move(control).error().context("accepting control stream");
  ArrivedOffer arrived;
  arrived.send = std::move(control->first);
  arrived.recv = std::move(control->second);
  TARVO_CO_TRY(length, co_await read_frame_length(arrived.recv, kMaxFrameBody));
  auto& receiver = *state.receiver;
  auto& held = arrived.held;
  arrived.who = sender_holder(conn, peer, state.trusted.get());
  held.place = receiver.try_open_offer(arrived.who);
  if (!held.place) {
    arrived.unheard = busy();
    co_return arrived;
  }
  held.frame = receiver.offer_bytes(arrived.who);
  auto& frame = held.frame;
  OfferCheck check(frame);
  FirstMessageDecoder decoder(length, check);
  bool asked = arrived.who.trusted;
  while (!held.message) {
    // The buffer grows in steps that double with what has come, each within the bounds.
    const std::size_t have = length - decoder.missing();
    // Each step is at most what has come so far, and never below kFrameBodyStep. With S =
    // kFrameBodyStep and a length of 10S, the steps are S, S, 2S, 4S and then the last 2S.
    const std::size_t step = std::min(decoder.missing(), std::max(kFrameBodyStep, have));
    if (!frame.grow(step)) {
      // The offer is too large only when the step would pass this sender's own limit; otherwise
      // the node's shared room ran out, and the answer is busy.
      const bool beyond = frame.held() + step > receiver.most_offer_bytes(arrived.who);
      arrived.unheard = beyond ? DeclineReason{DeclineReason::Kind::too_large, {}} : busy();
      co_return arrived;
    }
    auto into = decoder.room(step);
    TARVO_CO_CHECK(base::context(co_await arrived.recv.read_exact(into), "reading frame body"));
    decoder.arrived(step);
    auto decoding = run_sized(decoder.undecoded(), [&decoder] { return decoder.decode(); });
    auto decoded = co_await std::move(decoding);
    if (!decoded.ok()) co_return std::move(decoded).error().context("decoding frame");
    held.message = std::move(*decoded);
    // held.message stays empty until a whole message is decoded. The question is asked once, after
    // the first decode that has the root name, which may come before the end of the message.
    if (asked || !check.root()) continue;
    asked = true;
    time.stop();
    // Races the answer against the connection closing, so a sender that leaves ends the wait.
    auto asking = base::race(state.offer_handler->admits(peer), conn.closed());
    auto answer = co_await std::move(asking);
    time.go_on();
    if (answer.index() == 1) co_return base::Error("the sender left before its offer arrived");
    if (!std::get<0>(answer)) {
      arrived.unheard = DeclineReason{DeclineReason::Kind::not_authorized, {}};
      arrived.id = decoder.transfer_id().value_or(TransferId{});
      arrived.root_name = *check.root();
      co_return arrived;
    }
    // Trust is checked again after the answer: if the application now trusts the sender, its place
    // and frame leases move to the trusted count.
    if (state.trusted && state.trusted->contains(peer))
      count_as_trusted(arrived.who, *held.place, frame);
  }
  arrived.top_level_items = check.top_level_count();
  // A refused offer returns without reading the rest of its frame.
  if (std::holds_alternative<RefusedOffer>(*held.message)) co_return arrived;
  // What the frame holds after its message is read and let go, so that the next frame starts
  // where it should.
  std::array<std::uint8_t, 4096> rest;
  while (decoder.missing() > 0) {
    const auto n = std::min(decoder.missing(), rest.size());
    TARVO_CO_CHECK(base::context(co_await arrived.recv.read_exact(std::span(rest).first(n)),
                                 "reading frame body"));
    decoder.arrived(n);
  }
  co_return arrived;
}

}  // namespace tarvo::core

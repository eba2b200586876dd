// The real receive task on a real endpoint against a sender that writes crafted frames. After each
// case nothing outside the destination has changed and what the destination held is untouched.

#include "protocol/frame.hpp"
#include "tarvo/base/async/join.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/hex.hpp"
#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/protocol/wire.hpp"
#include "tarvo/core/util/blake3_hasher.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "tarvo/net/endpoint.hpp"
#include "tarvo/net/router.hpp"
#include "transfer/recv/part_files.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/receive_task.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::core;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

base::Runtime& hostile_rt() {
  static base::Runtime r(2);
  return r;
}

// Accepts every offer into one folder, or keeps the sender waiting for ever. Offers of senders in
// `ask` wait for the user's answer, which never comes; senders in `refused` are not heard at all,
// those in `declined` are declined.
class Answer final : public OfferHandler {
 public:
  explicit Answer(std::optional<fs::path> dest) : dest_(std::move(dest)) {}
  base::Task<OfferDecision> decide(net::EndpointId peer, OfferSummary,
                                   OfferWaiting& waiting) override {
    ++decided;
    if (declined.contains(peer))
      co_return OfferDecision::decline({DeclineReason::Kind::declined, {}});
    if (ask.contains(peer)) {
      if (!waiting.wait_for_answer())
        co_return OfferDecision::decline({DeclineReason::Kind::busy, {}});
      ++waiting_for_user;
      co_await base::sleep(1h);
    }
    if (!dest_) co_await base::sleep(1h);
    co_return OfferDecision::accept(*dest_);
  }
  base::Task<bool> admits(net::EndpointId peer) override {
    co_await base::sleep(admit_after);
    co_return !refused.contains(peer);
  }

  std::set<net::EndpointId> ask, refused, declined;
  base::Clock::duration admit_after{};  // how long the question about a sender takes
  std::atomic<int> decided = 0, waiting_for_user = 0;

 private:
  std::optional<fs::path> dest_;
};

class ReceiveHandler final : public net::ProtocolHandler {
 public:
  explicit ReceiveHandler(std::shared_ptr<ProtocolState> s) : state_(std::move(s)) {}
  std::string debug_text() const override { return "test receiver"; }
  base::Task<base::Result<void>> accept(net::Connection conn) override {
    auto peer = conn.remote_id();
    auto received = receive_transfer(std::move(conn), peer, state_);
    co_return co_await std::move(received);
  }

 private:
  std::shared_ptr<ProtocolState> state_;
};

// The receive side: an endpoint serving "tarvo/1" with the receive task and short deadlines.
struct Receiver {
  // Deadlines are short only where a test waits for them: a loaded machine may pause a sender.
  explicit Receiver(std::optional<fs::path> dest, ReceiverLimits limits = {}, base::Clock::duration deadline = 30s) {
    auto key = net::SecretKey::generate();
    auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
    events = std::move(rx);
    state = std::make_shared<ProtocolState>();
    state->own_id = key.public_key();
    answer = std::make_shared<Answer>(std::move(dest));
    state->offer_handler = answer;
    state->trusted = trusted;
    state->events = tx;
    state->timings.offer_arrival = deadline;
    state->timings.stream_stall = deadline;
    state->receiver = std::make_shared<ReceiverState>(limits);
    state->tasks = std::make_shared<base::TaskSet<void>>(hostile_rt().executor(), "the test receiver");
    net::TransportConfig transport;
    transport.max_concurrent_bidi_streams = 256;
    net::EndpointOptions eo{key, {std::string(kProtocolLabel)}, transport, std::nullopt};
    auto ep = net::Endpoint::bind(hostile_rt().executor(), std::move(eo));
    EXPECT_TRUE(ep.ok());
    addr = {ep->id(), {}};
    for (const auto& bound : ep->bound_addrs())
      if (bound.address().is_v4())
        addr.addrs.insert(net::IpAddr(boost::asio::ip::make_address("127.0.0.1"), bound.port()));
    router.emplace(net::RouterBuilder(*ep).accept(std::string(kProtocolLabel),
                                                  std::make_shared<ReceiveHandler>(state))
                       .spawn(hostile_rt().executor()));
  }
  ~Receiver() {
    hostile_rt().block_on([this]() -> base::Task<void> {
      co_await router->shutdown();
      co_await state->tasks->shutdown();
    }());
  }

  std::shared_ptr<ProtocolState> state;
  std::shared_ptr<Answer> answer;
  std::shared_ptr<net::TrustedPeers> trusted = std::make_shared<net::TrustedPeers>();
  EventReceiver events;
  net::PeerAddr addr;
  std::optional<net::Router> router;
};

// A sender that says exactly what a test makes it say.
struct Sender {
  Sender() : key(net::SecretKey::generate()) {
    net::EndpointOptions eo{key, {}, {}, std::nullopt};
    ep.emplace(*net::Endpoint::bind(hostile_rt().executor(), std::move(eo)));
  }
  ~Sender() { hostile_rt().block_on(ep->close()); }

  TransferId id_for(const Receiver& r, const Manifest& m) const {
    return derive_transfer_id(key.public_key(), r.addr.id, encode_manifest(m));
  }
  base::Task<base::Result<net::Connection>> dial(const Receiver& r) {
    auto dialling = ep->dial(r.addr, std::string(kProtocolLabel));
    co_return co_await std::move(dialling);
  }

  net::SecretKey key;
  std::optional<net::Endpoint> ep;
};

Digest text_digest(std::string_view s) {
  Blake3Hasher h;
  h.update({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  return h.finalize();
}

// Waits, bounded, until `done` holds.
base::Task<bool> eventually_holds(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) co_await base::sleep(5ms);
  co_return done();
}

// Offers the manifest and reads replies up to the first that is not Pending.
base::Task<base::Result<ReceiverReply>> offer(net::BiStream& control, const TransferId& id, const Manifest& m) {
  SenderMessage message(Offer{kProtocolVersion, id, m, std::nullopt});
  TARVO_CO_CHECK(co_await write_frame(control.first, message));
  for (;;) {
    TARVO_CO_TRY(reply, co_await read_frame<ReceiverReply>(control.second));
    if (!std::holds_alternative<Pending>(reply)) co_return reply;
  }
}

// One file stream as a sender writes it: header, the bytes, their digest; then the verdict.
base::Task<base::Result<FileVerdict>> send_file(net::Connection& conn, const TransferId& id, std::uint32_t index,
                                                std::uint64_t offset, std::string_view whole) {
  TARVO_CO_TRY(stream, co_await conn.open_bi());
  TARVO_CO_CHECK(co_await write_frame(stream.first, FileHeader{id, index, offset}));
  auto rest = whole.substr(static_cast<std::size_t>(offset));
  TARVO_CO_CHECK(co_await stream.first.write_all({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()}));
  const Digest digest = text_digest(whole);
  TARVO_CO_CHECK(co_await stream.first.write_all(digest));
  // A receiver that has the digest may answer and close the stream before the finish goes out.
  (void)co_await stream.first.finish();
  co_return co_await read_frame<FileVerdict>(stream.second);
}

// Every entry under a folder, links not followed: kind and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).string();
    // The receiver's own records may still be rewritten as its last verdicts go out.
    if (it->path().filename() == kPartialDir) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// How much of file `index` of transfer `id` the receiver holds in its part, unverified.
std::uintmax_t received_part_bytes(const fs::path& dest, const TransferId& id,
                                   std::uint32_t index) {
  std::error_code ec;
  auto n = fs::file_size(dest / kPartialDir / part_name(transfer_id_hex(id), index), ec);
  return ec ? 0 : n;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sandbox with the destination and a folder outside it that holds a user's file.
class HostileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("tarvo-hostile-{}-{}", ::getpid(), n_++);
    fs::remove_all(root_);
    fs::create_directories(dest());
    fs::create_directories(outside());
    std::ofstream(outside() / "keep.txt") << "outside";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dest() const { return root_ / "dest"; }
  fs::path outside() const { return root_ / "outside"; }

  void remember() { before_ = snapshot(root_); }
  // Nothing new outside the destination, nothing that was there changed.
  void expect_only_new_entries_in_dest() const {
    auto after = snapshot(root_);
    for (const auto& [rel, what] : before_) {
      if (rel.find("/.tarvo-partial") != std::string::npos) continue;  // the receiver's own records
      auto it = after.find(rel);
      EXPECT_TRUE(it != after.end() && it->second == what) << rel << " changed";
    }
    for (const auto& [rel, what] : after) {
      if (!before_.contains(rel)) {
        EXPECT_TRUE(rel.starts_with("dest/")) << rel << " appeared outside";
      }
    }
  }

  fs::path root_;
  std::map<std::string, std::string> before_;
  static inline int n_ = 0;
};

}  // namespace

TEST_F(HostileSenderTest, ARecordPlantedInTheReceiversFolderIsNeitherDeliveredNorTrusted) {
  std::ofstream(dest() / "victim.txt") << "mine";
  fs::create_directory_symlink(outside(), dest() / "link");
  Receiver receiver(dest());
  Sender sender;
  const std::string a = "aaaa", f = "ffff";
  const Manifest m{"2 items", {{"a.txt", a.size(), {}}, {"d/f", f.size(), {}}}, {"d"}, a.size() + f.size()};
  const auto id = sender.id_for(receiver, m);
  // What an earlier attack might have left: a record sending both items elsewhere.
  ASSERT_TRUE(store_sidecar(sidecar_path_for(dest(), id),
                            Sidecar{{{"a.txt", "victim.txt"}, {"d", "link"}}, {}, 2, {}, {}})
                  .ok());
  remember();

  auto replies = hostile_rt().block_on([&]() -> base::Task<base::Result<std::vector<ReceiverReply>>> {
    std::vector<ReceiverReply> out;
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    {
      // The record cannot come from a sender at all.
      const Manifest planted{".tarvo-partial", {{".tarvo-partial/x.json", 2, {}}}, {}, 2};
      TARVO_CO_TRY(control, co_await conn.open_bi());
      TARVO_CO_TRY(reply, co_await offer(control, sender.id_for(receiver, planted), planted));
      out.push_back(std::move(reply));
    }
    TARVO_CO_TRY(conn2, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn2.open_bi());
    TARVO_CO_TRY(reply, co_await offer(control, id, m));
    out.push_back(std::move(reply));
    TARVO_CO_TRY(va, co_await send_file(conn2, id, 0, 0, a));
    TARVO_CO_TRY(vf, co_await send_file(conn2, id, 1, 0, f));
    EXPECT_TRUE(va.ok && vf.ok);
    conn2.close(kCloseDone.code, kCloseDone.reason);
    co_return out;
  }());
  ASSERT_TRUE(replies.ok()) << replies.error().chain();
  EXPECT_EQ((*replies)[0],
            ReceiverReply(Decline{DeclineReason::other("reserved name in manifest: .tarvo-partial/x.json")}));
  EXPECT_EQ((*replies)[1], ReceiverReply(Accept{{{0, 0, false}, {1, 0, false}}}));
  expect_only_new_entries_in_dest();
  EXPECT_EQ(read_text(dest() / "a.txt"), a);
  EXPECT_EQ(read_text(dest() / "d" / "f"), f);
}

TEST_F(HostileSenderTest, DanglingLinksInTheDestinationAreTakenNames) {
  fs::create_symlink(outside() / "newfile", dest() / "evil");
  std::ofstream(dest() / "x.txt") << "mine";
  fs::create_symlink(outside() / "other", dest() / "x (2).txt");
  remember();
  Receiver receiver(dest());
  Sender sender;
  const std::string e = "evil bytes", x = "x bytes";
  const Manifest m{"2 items", {{"evil", e.size(), {}}, {"x.txt", x.size(), {}}}, {}, e.size() + x.size()};
  const auto id = sender.id_for(receiver, m);
  auto verdicts = hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<FileVerdict, FileVerdict>>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    TARVO_CO_TRY(ve, co_await send_file(conn, id, 0, 0, e));
    TARVO_CO_TRY(vx, co_await send_file(conn, id, 1, 0, x));
    co_return std::pair{ve, vx};
  }());
  ASSERT_TRUE(verdicts.ok()) << verdicts.error().chain();
  EXPECT_TRUE(verdicts->first.ok && verdicts->second.ok);
  expect_only_new_entries_in_dest();
  EXPECT_EQ(read_text(dest() / "evil (2)"), e);
  EXPECT_EQ(read_text(dest() / "x (3).txt"), x);
}

TEST_F(HostileSenderTest, AFolderSwappedForALinkAfterAcceptanceIsNotFollowed) {
  Receiver receiver(dest());
  Sender sender;
  const std::string a = "a", f = "sent into the link";
  const Manifest m{
      "d", {{"d/a", a.size(), {}}, {"d/sub/f", f.size(), {}}}, {"d", "d/sub"}, a.size() + f.size()};
  const auto id = sender.id_for(receiver, m);
  auto verdict = hostile_rt().block_on([&]() -> base::Task<base::Result<FileVerdict>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    TARVO_CO_TRY(first, co_await send_file(conn, id, 0, 0, a));
    EXPECT_TRUE(first.ok);
    // Between the transfer's folder and its next file: a folder in it becomes a link to elsewhere.
    fs::create_directory_symlink(outside(), dest() / "d" / "sub");
    remember();
    co_return co_await send_file(conn, id, 1, 0, f);
  }());
  EXPECT_FALSE(verdict.ok());  // the handler failed: no verdict
  expect_only_new_entries_in_dest();
  EXPECT_FALSE(fs::exists(outside() / "f"));
}

TEST_F(HostileSenderTest, OneFileTakesOneStreamAtATime) {
  Receiver receiver(dest());
  Sender sender;
  const std::string f(3 << 20, 'f');
  const Manifest m{"f", {{"f", f.size(), {}}}, {}, f.size()};
  const auto id = sender.id_for(receiver, m);
  auto verdicts = hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<FileVerdict, FileVerdict>>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    // The first stream holds the file: its header and some bytes are in before the second opens.
    TARVO_CO_TRY(first, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await write_frame(first.first, FileHeader{id, 0, 0}));
    TARVO_CO_CHECK(co_await first.first.write_all({reinterpret_cast<const std::uint8_t*>(f.data()), 1000}));
    // Its handler has claimed the file once the file's part is there.
    const auto part = dest() / kPartialDir / part_name(transfer_id_hex(id), 0);
    if (!co_await eventually_holds([&] { return fs::exists(part); }))
      co_return base::Error("the first stream's file was never claimed");
    // The second stream for the file hears its verdict after the header alone.
    TARVO_CO_TRY(other, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await write_frame(other.first, FileHeader{id, 0, 0}));
    TARVO_CO_TRY(second, co_await read_frame<FileVerdict>(other.second));
    auto rest = std::string_view(f).substr(1000);
    TARVO_CO_CHECK(co_await first.first.write_all({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()}));
    const Digest digest = text_digest(f);
    TARVO_CO_CHECK(co_await first.first.write_all(digest));
    TARVO_CO_CHECK(co_await first.first.finish());
    TARVO_CO_TRY(verdict, co_await read_frame<FileVerdict>(first.second));
    co_return std::pair{verdict, second};
  }());
  ASSERT_TRUE(verdicts.ok()) << verdicts.error().chain();
  EXPECT_EQ(verdicts->first, (FileVerdict{0, true}));
  EXPECT_EQ(verdicts->second, (FileVerdict{0, false}));
  EXPECT_EQ(read_text(dest() / "f"), f);
}

TEST_F(HostileSenderTest, AConnectionHoldsABoundedNumberOfFileStreams) {
  Receiver receiver(dest());
  Sender sender;
  Manifest m{"many", {}, {}, 0};
  for (std::size_t i = 0; i <= kMaxFileStreamsPerConnection; ++i) m.files.push_back({fmt::format("many/{}", i), 1, {}});
  m.total_bytes = m.files.size();
  const auto id = sender.id_for(receiver, m);
  auto refused = hostile_rt().block_on([&]() -> base::Task<base::Result<bool>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    // Every stream sends its header and then nothing; the one beyond the bound is reset at once.
    std::vector<net::BiStream> streams;
    for (std::uint32_t i = 0; i < m.files.size(); ++i) {
      TARVO_CO_TRY(stream, co_await conn.open_bi());
      TARVO_CO_CHECK(co_await write_frame(stream.first, FileHeader{id, i, 0}));
      streams.push_back(std::move(stream));
    }
    auto last = base::race(read_frame<FileVerdict>(streams.back().second), base::sleep(20s));
    auto ended = co_await std::move(last);
    co_return ended.index() == 0 && !std::get<0>(ended).ok();
  }());
  ASSERT_TRUE(refused.ok()) << refused.error().chain();
  EXPECT_TRUE(*refused);
}

TEST_F(HostileSenderTest, SilentAndStalledSendersAreGivenUp) {
  remember();
  Receiver receiver(dest(), {}, 2s);
  Sender sender;
  const Manifest m{"f", {{"f", 100u << 20, {}}}, {}, 100u << 20};
  const auto id = sender.id_for(receiver, m);
  auto outcome = hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<bool, bool>>> {
    // Connected, and then nothing: the receiver ends the connection.
    TARVO_CO_TRY(silent, co_await sender.dial(receiver));
    auto closing = base::race(silent.closed(), base::sleep(20s));
    const bool silent_ended = (co_await std::move(closing)).index() == 0;
    // An offer frame that announces 64 MiB and stops after a few bytes.
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    const std::uint8_t announced[] = {0x04, 0x00, 0x00, 0x00, 0x00, 0x02};
    TARVO_CO_CHECK(co_await control.first.write_all(announced));
    auto stalled_offer = base::race(conn.closed(), base::sleep(20s));
    const bool offer_ended = (co_await std::move(stalled_offer)).index() == 0;
    EXPECT_TRUE(offer_ended);
    // A file stream that sends its header and then stalls gets no verdict and is ended.
    TARVO_CO_TRY(conn2, co_await sender.dial(receiver));
    TARVO_CO_TRY(control2, co_await conn2.open_bi());
    TARVO_CO_CHECK(co_await offer(control2, id, m));
    TARVO_CO_TRY(file, co_await conn2.open_bi());
    TARVO_CO_CHECK(co_await write_frame(file.first, FileHeader{id, 0, 0}));
    auto verdict = base::race(read_frame<FileVerdict>(file.second), base::sleep(20s));
    auto ended = co_await std::move(verdict);
    co_return std::pair{silent_ended, ended.index() == 0 && !std::get<0>(ended).ok()};
  }());
  ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
  EXPECT_TRUE(outcome->first);
  EXPECT_TRUE(outcome->second);
  expect_only_new_entries_in_dest();
}

TEST_F(HostileSenderTest, OffersBeyondTheOpenLimitsHearBusy) {
  const Manifest m{"a", {{"a", 1, {}}}, {}, 1};
  // What one open offer keeps: its manifest, and a little per file and top-level item.
  const auto kept = CompactManifest::from(m).memory_bytes() + 20 + 160;
  auto limited = [](auto set) {
    ReceiverLimits limits;
    set(limits);
    return limits;
  };
  // The user never answers: the first offer stays open, and there is room for no second one.
  const std::pair<const char*, ReceiverLimits> limits[] = {
      {"one offer at a time", limited([](auto& l) { l.open_offers = 1; })},
      {"one offer from a peer", limited([](auto& l) { l.open_offers_per_peer = 1; })},
      {"the manifest of one offer", limited([&](auto& l) { l.manifest_bytes = kept + kept / 2; })},
      {"a peer's share of manifests", limited([&](auto& l) { l.manifest_bytes_per_peer = kept + kept / 2; })},
  };
  for (const auto& [name, open] : limits) {
    Receiver receiver(std::nullopt, open);
    Sender sender;
    const auto id = sender.id_for(receiver, m);
    auto second = hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<ReceiverReply, ReceiverReply>>> {
      TARVO_CO_TRY(first, co_await sender.dial(receiver));
      TARVO_CO_TRY(control, co_await first.open_bi());
      SenderMessage message(Offer{kProtocolVersion, id, m, std::nullopt});
      TARVO_CO_CHECK(co_await write_frame(control.first, message));
      TARVO_CO_TRY(pending, co_await read_frame<ReceiverReply>(control.second));
      TARVO_CO_TRY(conn, co_await sender.dial(receiver));
      TARVO_CO_TRY(control2, co_await conn.open_bi());
      TARVO_CO_TRY(busy, co_await offer(control2, id, m));
      co_return std::pair{std::move(pending), std::move(busy)};
    }());
    ASSERT_TRUE(second.ok()) << name << ": " << second.error().chain();
    EXPECT_EQ(second->first, ReceiverReply(Pending{})) << name;
    EXPECT_EQ(second->second, ReceiverReply(Decline{{DeclineReason::Kind::busy, {}}})) << name;
  }
}

// However an offer is declined, its place among the open offers and its manifest's room go back
// before its sender is waited for: a declined sender that stays connected keeps nobody out.
TEST_F(HostileSenderTest, ADeclinedSenderThatStaysKeepsNobodyOut) {
  const Manifest m{"a", {{"a", 1, {}}}, {}, 1};
  const Manifest twice{"a", {{"a", 1, {}}, {"a", 1, {}}}, {}, 2};
  // Room for one offer at a time, from this host too, and for one manifest.
  const auto kept = CompactManifest::from(m).memory_bytes() + 20 + 160;
  const auto one = kept + kept / 2;
  ReceiverLimits limits;
  limits.open_offers = 1;
  limits.untrusted.open_offers = {1, 1, 1};
  limits.manifest_bytes = one;
  limits.untrusted.manifest_bytes = {one, one, one};
  enum class Way { refused_manifest, wrong_id, sender_not_heard, declined_by_user };
  const std::tuple<const char*, Way, ReceiverReply> cases[] = {
      {"a manifest refused", Way::refused_manifest,
       Decline{DeclineReason::other("duplicate path in manifest: a")}},
      {"an id not the manifest's", Way::wrong_id,
       Decline{DeclineReason::other("transfer id does not match the offer")}},
      {"a sender not heard", Way::sender_not_heard,
       Decline{{DeclineReason::Kind::not_authorized, {}}}},
      {"the user's decline", Way::declined_by_user, Decline{{DeclineReason::Kind::declined, {}}}},
  };
  for (const auto& [why, way, declined] : cases) {
    SCOPED_TRACE(why);
    Receiver receiver(dest(), limits);
    Sender stays, next;
    if (way == Way::sender_not_heard) receiver.answer->refused.insert(stays.key.public_key());
    if (way == Way::declined_by_user) receiver.answer->declined.insert(stays.key.public_key());
    const auto& offered = way == Way::refused_manifest ? twice : m;
    const auto id = way == Way::wrong_id ? TransferId{} : stays.id_for(receiver, offered);
    auto replies = hostile_rt().block_on(
        [&]() -> base::Task<base::Result<std::pair<ReceiverReply, ReceiverReply>>> {
          TARVO_CO_TRY(staying, co_await stays.dial(receiver));
          TARVO_CO_TRY(control, co_await staying.open_bi());
          TARVO_CO_TRY(no, co_await offer(control, id, offered));
          // The declined sender is still connected while the next one offers.
          TARVO_CO_TRY(conn, co_await next.dial(receiver));
          TARVO_CO_TRY(next_control, co_await conn.open_bi());
          TARVO_CO_TRY(heard, co_await offer(next_control, next.id_for(receiver, m), m));
          co_return std::pair{std::move(no), std::move(heard)};
        }());
    ASSERT_TRUE(replies.ok()) << replies.error().chain();
    EXPECT_EQ(replies->first, declined);
    EXPECT_TRUE(std::holds_alternative<Accept>(replies->second)) << "the next sender is kept out";
  }
}

// A record the receiver cannot read back, lost or torn or longer than any it writes, makes nothing
// that is there the transfer's: the user's file and a link to a file elsewhere stay as they are.
TEST_F(HostileSenderTest, WithoutItsRecordAResumeWritesNoFileThatIsThere) {
  const std::string report = "report bytes from the sender", notes = "notes bytes from the sender";
  const Manifest m{"2 items", {{"notes.txt", notes.size(), {}}, {"report.txt", report.size(), {}}}, {}, report.size() + notes.size()};
  const std::pair<const char*, std::string> records[] = {
      {"lost", ""},
      {"torn", R"({"rename":{},"compl)"},
      {"longer than any record of the offer", R"({"rename":{},"complete":[],"total_files":2})" + std::string(1 << 20, ' ')},
  };
  for (const auto& [name, record] : records) {
    const fs::path into = dest() / name;
    fs::create_directories(into);
    std::ofstream(into / "report.txt") << "mine";
    fs::create_hard_link(outside() / "keep.txt", into / "notes.txt");
    Receiver receiver(into);
    Sender sender;
    const auto id = sender.id_for(receiver, m);
    if (!record.empty()) {
      fs::create_directories(into / kPartialDir);
      std::ofstream(sidecar_path_for(into, id)) << record;
    }
    remember();
    auto outcome = hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<ReceiverReply, bool>>> {
      TARVO_CO_TRY(conn, co_await sender.dial(receiver));
      TARVO_CO_TRY(control, co_await conn.open_bi());
      TARVO_CO_TRY(accept, co_await offer(control, id, m));
      TARVO_CO_TRY(vn, co_await send_file(conn, id, 0, 0, notes));
      TARVO_CO_TRY(vr, co_await send_file(conn, id, 1, 0, report));
      co_return std::pair{std::move(accept), vn.ok && vr.ok};
    }());
    ASSERT_TRUE(outcome.ok()) << name << ": " << outcome.error().chain();
    EXPECT_EQ(outcome->first, ReceiverReply(Accept{{{0, 0, false}, {1, 0, false}}})) << name;
    EXPECT_TRUE(outcome->second) << name;
    expect_only_new_entries_in_dest();
    EXPECT_EQ(read_text(into / "report (2).txt"), report) << name;
    EXPECT_EQ(read_text(into / "notes (2).txt"), notes) << name;
    EXPECT_EQ(read_text(outside() / "keep.txt"), "outside") << name;
  }
}

// A file with other links is never written: not a part linked to a file elsewhere, and not a file
// linked elsewhere that stands where a received file is to go in the transfer's own folder.
TEST_F(HostileSenderTest, AFileWithOtherLinksIsNeverWritten) {
  Receiver receiver(dest());
  Sender sender;
  const std::string a = "a", f = "not into the link", p = "nor into the part";
  const Manifest m{"tree",
                   {{"tree/a", a.size(), {}}, {"tree/f", f.size(), {}}, {"tree/p", p.size(), {}}},
                   {},
                   a.size() + f.size() + p.size()};
  const auto id = sender.id_for(receiver, m);
  auto verdicts =
      hostile_rt().block_on([&]() -> base::Task<base::Result<std::vector<FileVerdict>>> {
        TARVO_CO_TRY(conn, co_await sender.dial(receiver));
        TARVO_CO_TRY(control, co_await conn.open_bi());
        TARVO_CO_CHECK(co_await offer(control, id, m));
        std::vector<FileVerdict> out;
        TARVO_CO_TRY(va, co_await send_file(conn, id, 0, 0, a));
        out.push_back(va);
        fs::create_hard_link(outside() / "keep.txt", dest() / "tree" / "f");
        fs::create_hard_link(outside() / "keep.txt",
                             dest() / kPartialDir / part_name(transfer_id_hex(id), 2));
        remember();
        TARVO_CO_TRY(vf, co_await send_file(conn, id, 1, 0, f));
        out.push_back(vf);
        TARVO_CO_TRY(vp, co_await send_file(conn, id, 2, 0, p));
        out.push_back(vp);
        co_return out;
      }());
  ASSERT_TRUE(verdicts.ok()) << verdicts.error().chain();
  EXPECT_EQ(*verdicts, (std::vector<FileVerdict>{{0, true}, {1, true}, {2, false}}));
  expect_only_new_entries_in_dest();
  EXPECT_EQ(read_text(outside() / "keep.txt"), "outside");
  EXPECT_EQ(read_text(dest() / "tree" / "f (2)"), f);
  EXPECT_FALSE(fs::exists(dest() / "tree" / "p"));
}

// Sender A is accepted and leaves before any file; sender B then takes names A's record holds but
// A never used. A's return finds B's items there and goes around them: B's sizes are not told to
// A, and neither writes into the other's items.
TEST_F(HostileSenderTest, ARecordedNameIsTheTransfersOnlyWhileWhatStandsThereIsWhatItMade) {
  std::ofstream(dest() / "photo.jpg") << "the user's";
  Receiver receiver(dest());
  Sender a, b;
  const std::string photo_a = "photo from a", x = "x from a", photo_b = "b's", y = "y";
  const Manifest ma{"2 items", {{"photo.jpg", photo_a.size(), {}}, {"shared/x", x.size(), {}}}, {}, photo_a.size() + x.size()};
  const Manifest mb{"2 items", {{"photo.jpg", photo_b.size(), {}}, {"shared/y", y.size(), {}}}, {}, photo_b.size() + y.size()};
  const auto ida = a.id_for(receiver, ma), idb = b.id_for(receiver, mb);
  auto attempt = [&](Sender& who, const TransferId& id, const Manifest& m,
                     std::vector<std::pair<std::uint32_t, std::string>> files) {
    return hostile_rt().block_on([&]() -> base::Task<base::Result<ReceiverReply>> {
      TARVO_CO_TRY(conn, co_await who.dial(receiver));
      TARVO_CO_TRY(control, co_await conn.open_bi());
      TARVO_CO_TRY(accept, co_await offer(control, id, m));
      for (const auto& [index, bytes] : files) {
        TARVO_CO_TRY(verdict, co_await send_file(conn, id, index, 0, bytes));
        EXPECT_TRUE(verdict.ok) << index;
      }
      conn.close(kCloseRetry.code, kCloseRetry.reason);
      co_return accept;
    }());
  };
  ASSERT_TRUE(attempt(a, ida, ma, {}).ok());
  // A made nothing yet: B's items take the names A chose, free when B came.
  ASSERT_TRUE(attempt(b, idb, mb, {{0, photo_b}, {1, y}}).ok());
  EXPECT_EQ(read_text(dest() / "photo (2).jpg"), photo_b);
  EXPECT_EQ(read_text(dest() / "shared" / "y"), y);
  auto back = attempt(a, ida, ma, {{0, photo_a}, {1, x}});
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_EQ(*back, ReceiverReply(Accept{{{0, 0, false}, {1, 0, false}}}));
  EXPECT_EQ(read_text(dest() / "photo.jpg"), "the user's");
  EXPECT_EQ(read_text(dest() / "photo (2).jpg"), photo_b);
  EXPECT_EQ(read_text(dest() / "photo (3).jpg"), photo_a);
  EXPECT_EQ(read_text(dest() / "shared (2)" / "x"), x);
  EXPECT_FALSE(fs::exists(dest() / "shared" / "x"));
}

// What no destination can hold, or holds as one entry where the offer has two, is declined at the
// offer, checked entry by entry: the first refused entry ends the check, whatever follows it.
TEST_F(HostileSenderTest, OffersADestinationCannotHoldAreDeclinedAtOnce) {
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "abcdefghij/";
  deep += "f";
  Manifest copies{"a", {}, {}, 0};
  copies.dirs.assign(100'000, "a");
  const std::pair<Manifest, std::string> offers[] = {
      {{"deep", {{deep, 1, {}}}, {}, 1}, "path too long in manifest: " + deep.substr(0, 256) + "\u2026"},
      {{"x", {{".TARVO-PARTIAL/x.json", 1, {}}}, {}, 1}, "reserved name in manifest: .TARVO-PARTIAL/x.json"},
      {{"x", {{".tarvo-partial./x.json", 1, {}}}, {}, 1}, "reserved name in manifest: .tarvo-partial./x.json"},
      {{"x", {{".tarvo-partial /x.json", 1, {}}}, {}, 1}, "reserved name in manifest: .tarvo-partial /x.json"},
      {{"x", {{"n/Notes.txt", 1, {}}, {"n/Notes.txt", 1, {}}}, {}, 2}, "duplicate path in manifest: n/Notes.txt"},
      {copies, "duplicate path in manifest: a"},
  };
  Receiver receiver(dest());
  Sender sender;
  remember();
  for (const auto& [m, refusal] : offers) {
    auto reply = hostile_rt().block_on([&]() -> base::Task<base::Result<ReceiverReply>> {
      TARVO_CO_TRY(conn, co_await sender.dial(receiver));
      TARVO_CO_TRY(control, co_await conn.open_bi());
      co_return co_await offer(control, sender.id_for(receiver, m), m);
    }());
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    EXPECT_EQ(*reply, ReceiverReply(Decline{DeclineReason::other(refusal)})) << refusal;
  }
  // A first entry with no path, then a million entries announced and never sent.
  auto cut_short = hostile_rt().block_on([&]() -> base::Task<base::Result<ReceiverReply>> {
    wire::Encoder e;
    e.variant(0);
    e.u16(kProtocolVersion);
    e.bytes(TransferId{});
    e.text("r");
    e.count(1'000'000);
    e.text("");
    e.u64(0);
    e.present(false);
    const Bytes body = e.take();
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    auto length = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
    TARVO_CO_CHECK(co_await control.first.write_all(length));
    TARVO_CO_CHECK(co_await control.first.write_all(body));
    co_return co_await read_frame<ReceiverReply>(control.second);
  }());
  ASSERT_TRUE(cut_short.ok()) << cut_short.error().chain();
  EXPECT_EQ(*cut_short, ReceiverReply(Decline{DeclineReason::other("unsafe path in manifest: ")}));
  expect_only_new_entries_in_dest();
  EXPECT_TRUE(fs::is_empty(dest()));
}

// One peer's announced frames hold places and bytes only for what arrives, and only up to its own
// share: another peer's ordinary offer is heard meanwhile.
TEST_F(HostileSenderTest, OnePeersAnnouncementsLeaveRoomForOthers) {
  // Both come from this host: here only what one peer may hold binds.
  ReceiverLimits limits;
  limits.untrusted.open_offers.per_host = limits.untrusted.open_offers.total;
  Receiver receiver(std::nullopt, limits);
  Sender hostile, honest;
  const Manifest m{"a", {{"a", 1, {}}}, {}, 1};
  auto replies = hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<ReceiverReply, ReceiverReply>>> {
    std::vector<std::pair<net::Connection, net::BiStream>> held;
    const std::uint8_t announced[] = {0x04, 0x00, 0x00, 0x00, 0x00, 0x02};  // 64 MiB, two bytes of it
    for (std::uint32_t i = 0; i < ReceiverLimits{}.open_offers_per_peer; ++i) {
      TARVO_CO_TRY(conn, co_await hostile.dial(receiver));
      TARVO_CO_TRY(control, co_await conn.open_bi());
      TARVO_CO_CHECK(co_await control.first.write_all(announced));
      held.emplace_back(std::move(conn), std::move(control));
    }
    // The same peer once more: no place left for it.
    TARVO_CO_TRY(more, co_await hostile.dial(receiver));
    TARVO_CO_TRY(more_control, co_await more.open_bi());
    TARVO_CO_CHECK(co_await more_control.first.write_all(announced));
    TARVO_CO_TRY(busy, co_await read_frame<ReceiverReply>(more_control.second));
    // Another peer's offer is heard.
    TARVO_CO_TRY(conn, co_await honest.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    SenderMessage message(Offer{kProtocolVersion, honest.id_for(receiver, m), m, std::nullopt});
    TARVO_CO_CHECK(co_await write_frame(control.first, message));
    TARVO_CO_TRY(pending, co_await read_frame<ReceiverReply>(control.second));
    co_return std::pair{std::move(busy), std::move(pending)};
  }());
  ASSERT_TRUE(replies.ok()) << replies.error().chain();
  EXPECT_EQ(replies->first, ReceiverReply(Decline{{DeclineReason::Kind::busy, {}}}));
  EXPECT_EQ(replies->second, ReceiverReply(Pending{}));
}

// An accepted transfer's manifest counts against the node's bound for as long as its receive
// runs; its end gives the room back.
TEST_F(HostileSenderTest, AcceptedManifestsCountAgainstTheNodesBound) {
  Manifest m{"tree", {}, {}, 0};
  for (int i = 0; i < 1000; ++i) m.files.push_back({fmt::format("tree/{:04}", i), 1, {}});
  m.total_bytes = m.files.size();
  ReceiverLimits limits;
  const auto kept = CompactManifest::from(m).memory_bytes() + 20 * m.files.size() + 160;
  limits.manifest_bytes = kept + kept / 2;  // one, not two
  Receiver receiver(dest(), limits);
  Sender first, second;
  auto replies = hostile_rt().block_on([&]() -> base::Task<base::Result<std::vector<ReceiverReply>>> {
    std::vector<ReceiverReply> out;
    TARVO_CO_TRY(running, co_await first.dial(receiver));
    TARVO_CO_TRY(control, co_await running.open_bi());
    TARVO_CO_TRY(accepted, co_await offer(control, first.id_for(receiver, m), m));
    out.push_back(std::move(accepted));
    auto again = [&]() -> base::Task<base::Result<ReceiverReply>> {
      TARVO_CO_TRY(conn, co_await second.dial(receiver));
      TARVO_CO_TRY(control2, co_await conn.open_bi());
      co_return co_await offer(control2, second.id_for(receiver, m), m);
    };
    TARVO_CO_TRY(busy, co_await again());
    out.push_back(std::move(busy));
    running.close(kCloseRetry.code, kCloseRetry.reason);
    for (int i = 0; i < 500; ++i) {
      auto list = registry_list(receiver.state->transfers);
      if (!list.empty() && list.front().status.kind == TransferStatus::Kind::waiting_for_peer) break;
      co_await base::sleep(10ms);
    }
    TARVO_CO_TRY(heard, co_await again());
    out.push_back(std::move(heard));
    co_return out;
  }());
  ASSERT_TRUE(replies.ok()) << replies.error().chain();
  EXPECT_TRUE(std::holds_alternative<Accept>((*replies)[0]));
  EXPECT_EQ((*replies)[1], ReceiverReply(Decline{{DeclineReason::Kind::busy, {}}}));
  EXPECT_TRUE(std::holds_alternative<Accept>((*replies)[2]));
}

// After the Accept only a Done may come on the control stream: an announced frame longer than that
// interrupts the receive at once, before any of its body is read.
TEST_F(HostileSenderTest, AFrameOnTheControlStreamAfterTheAcceptIsRefusedUnread) {
  Receiver receiver(dest());
  Sender sender;
  const Manifest m{"a", {{"a", 1, {}}}, {}, 1};
  auto status = hostile_rt().block_on([&]() -> base::Task<base::Result<TransferStatus>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, sender.id_for(receiver, m), m));
    const std::uint8_t announced[] = {0x04, 0x00, 0x00, 0x00, 0x00};
    TARVO_CO_CHECK(co_await control.first.write_all(announced));
    auto left_active = [&] {
      auto list = registry_list(receiver.state->transfers);
      return !list.empty() && list.front().status.kind != TransferStatus::Kind::active;
    };
    if (!co_await eventually_holds(left_active)) co_return base::Error("the receive never left its active state");
    co_return registry_list(receiver.state->transfers).front().status;
  }());
  ASSERT_TRUE(status.ok()) << status.error().chain();
  EXPECT_EQ(*status, TransferStatus::waiting_for_peer("protocol error on control stream; waiting for sender to reconnect"));
}

// File streams share one bound on their buffers; with little room they go on in smaller pieces.
TEST_F(HostileSenderTest, FileStreamsGoOnWithinTheNodesBoundOnBuffers) {
  ReceiverLimits limits;
  limits.stream_buffer_bytes = 64 * 1024;
  Receiver receiver(dest(), limits);
  Sender sender;
  std::vector<std::string> contents;
  Manifest m{"tree", {}, {}, 0};
  for (int i = 0; i < 4; ++i) {
    contents.push_back(std::string((3 << 20) + i, static_cast<char>('a' + i)));
    m.files.push_back({fmt::format("tree/{}", i), contents.back().size(), {}});
    m.total_bytes += contents.back().size();
  }
  contents.push_back(std::string(200'000, 's'));  // small, but beyond what a stream holds unasked
  m.files.push_back({"tree/small", contents.back().size(), {}});
  m.total_bytes += contents.back().size();
  const auto id = sender.id_for(receiver, m);
  auto verdicts = hostile_rt().block_on([&]() -> base::Task<base::Result<std::vector<FileVerdict>>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    std::vector<base::Task<base::Result<FileVerdict>>> sending;
    for (std::uint32_t i = 0; i < contents.size(); ++i) sending.push_back(send_file(conn, id, i, 0, contents[i]));
    std::vector<FileVerdict> out;
    for (auto& s : sending) {
      TARVO_CO_TRY(v, co_await std::move(s));
      out.push_back(v);
    }
    co_return out;
  }());
  ASSERT_TRUE(verdicts.ok()) << verdicts.error().chain();
  for (std::uint32_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ((*verdicts)[i], (FileVerdict{i, true}));
    EXPECT_EQ(read_text(dest() / "tree" / m.files[i].path.substr(5)), contents[i]) << i;
  }
}

// A new destination answers every file at 0 without looking; a later connection of the same
// transfer looks, and finds what the first one left.
TEST_F(HostileSenderTest, ALaterConnectionResumesFromWhatTheFirstLeft) {
  Sender sender;
  Receiver receiver(dest());
  const std::string first(3000, 'f'), second(2000, 's');
  const Manifest m{"tree", {{"tree/a", first.size(), {}}, {"tree/b", second.size(), {}}}, {"tree"},
                   first.size() + second.size()};
  const auto id = sender.id_for(receiver, m);
  auto attempt = [&](bool send_first) {
    return hostile_rt().block_on([&]() -> base::Task<base::Result<ReceiverReply>> {
      TARVO_CO_TRY(conn, co_await sender.dial(receiver));
      TARVO_CO_TRY(control, co_await conn.open_bi());
      TARVO_CO_TRY(accept, co_await offer(control, id, m));
      if (send_first) {
        TARVO_CO_TRY(verdict, co_await send_file(conn, id, 0, 0, first));
        EXPECT_TRUE(verdict.ok);
      }
      conn.close(kCloseRetry.code, kCloseRetry.reason);
      co_return accept;
    }());
  };
  auto fresh = attempt(true);
  ASSERT_TRUE(fresh.ok()) << fresh.error().chain();
  EXPECT_EQ(*fresh, ReceiverReply(Accept{{{0, 0, false}, {1, 0, false}}}));
  auto again = attempt(false);
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(*again, ReceiverReply(Accept{{{0, first.size(), true}, {1, 0, false}}}));
  EXPECT_EQ(read_text(dest() / "tree" / "a"), first);
}

namespace {

// The status of the receive's transfer once `done` says so, within a bound.
TransferStatus status_once(const Receiver& r,
                           const std::function<bool(const TransferStatus&)>& done) {
  for (int i = 0; i < 2000; ++i) {
    auto list = registry_list(r.state->transfers);
    if (!list.empty() && done(list.front().status)) return list.front().status;
    std::this_thread::sleep_for(10ms);
  }
  auto list = registry_list(r.state->transfers);
  return list.empty() ? TransferStatus{} : list.front().status;
}

bool is(const TransferStatus& s, TransferStatus::Kind kind) { return s.kind == kind; }

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file stream that sends its header and the first `n` bytes, and stays open.
base::Task<base::Result<net::BiStream>> start_file(net::Connection& conn, const TransferId& id,
                                                   std::uint32_t index, std::string_view bytes) {
  TARVO_CO_TRY(stream, co_await conn.open_bi());
  TARVO_CO_CHECK(co_await write_frame(stream.first, FileHeader{id, index, 0}));
  TARVO_CO_CHECK(co_await stream.first.write_all(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  co_return stream;
}

// The process's peak resident memory since the last reset, in MiB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// A frame of `length` bytes that decodes as an offer of as many one-letter files as fit, written
// a piece at a time so that the sender itself holds little of it.
base::Task<base::Result<void>> write_long_offer_frame(net::SendStream& out, std::uint32_t length) {
  const std::uint8_t entry[] = {0x01, 'a', 0x00, 0x00};  // path "a", size 0, no time
  wire::Encoder head;
  head.variant(0);
  head.u16(kProtocolVersion);
  head.bytes(TransferId{});
  head.text("r");
  const std::size_t entries = (length - 16 - 10 - 3) / sizeof(entry);
  head.count(entries);
  Bytes first = head.take();
  auto len = frame_length_bytes(length);
  first.insert(first.begin(), len.begin(), len.end());
  TARVO_CO_CHECK(co_await out.write_all(first));
  std::size_t left = length - (first.size() - 4);
  Bytes piece(1 << 20);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = entry[i % sizeof(entry)];
  while (left > 0) {
    const auto n = std::min(left, piece.size());
    TARVO_CO_CHECK(co_await out.write_all(std::span(piece).first(n)));
    left -= n;
  }
  co_return base::Ok{};
}

}  // namespace

// Inside the folders a transfer made, what the user put there between two attempts is the user's:
// the next Accept does not tell its size, no header may start inside it, the transfer's own file
// goes beside it, and the sender's cancel then takes away only what the transfer left unfinished.
TEST_F(HostileSenderTest, TheUsersFilesInAFolderTheTransferMadeAreNeverTheSenders) {
  Receiver receiver(dest());
  Sender sender;
  const std::string a(200'000, 'a'), b(200'000, 'b'), c(6 << 20, 'c'), d = "d";
  const Manifest m{"2 items",
                   {{"projx/a", a.size(), {}},
                    {"projx/b", b.size(), {}},
                    {"projy/sub/c", c.size(), {}},
                    {"projy/sub/d", d.size(), {}}},
                   {},
                   a.size() + b.size() + c.size() + d.size()};
  const auto id = sender.id_for(receiver, m);
  auto first =
      hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<FileVerdict, FileVerdict>>> {
        TARVO_CO_TRY(conn, co_await sender.dial(receiver));
        TARVO_CO_TRY(control, co_await conn.open_bi());
        TARVO_CO_CHECK(co_await offer(control, id, m));
        TARVO_CO_TRY(va, co_await send_file(conn, id, 0, 0, a));
        TARVO_CO_TRY(vd, co_await send_file(conn, id, 3, 0, d));
        conn.close(kCloseRetry.code, kCloseRetry.reason);
        co_return std::pair{va, vd};
      }());
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_TRUE(first->first.ok && first->second.ok);
  ASSERT_TRUE(is(
      status_once(receiver, [](auto& s) { return is(s, TransferStatus::Kind::waiting_for_peer); }),
      TransferStatus::Kind::waiting_for_peer));

  // The user works in the folders meanwhile.
  std::ofstream(dest() / "projx" / "b") << std::string(40, 'u');
  std::ofstream(dest() / "projy" / "sub" / "c") << "the user's c";
  fs::create_hard_link(outside() / "keep.txt", dest() / "projy" / "sub" / "link");
  const auto b_inode = inode_of(dest() / "projx" / "b"),
             c_inode = inode_of(dest() / "projy" / "sub" / "c");
  remember();

  struct Heard {
    ReceiverReply accept;
    FileVerdict b, c_inside;
  };
  auto second = hostile_rt().block_on([&]() -> base::Task<base::Result<Heard>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_TRY(accept, co_await offer(control, id, m));
    TARVO_CO_TRY(vb, co_await send_file(conn, id, 1, 0, b));
    // A header that starts inside the user's c.
    TARVO_CO_TRY(inside, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await write_frame(inside.first, FileHeader{id, 2, 12}));
    TARVO_CO_TRY(vc, co_await read_frame<FileVerdict>(inside.second));
    // c begins to arrive, some of it is stored, and the sender cancels.
    TARVO_CO_TRY(started, co_await start_file(conn, id, 2, std::string_view(c).substr(0, 5 << 20)));
    for (int i = 0; i < 10'000 && received_part_bytes(dest(), id, 2) == 0; ++i)
      co_await base::sleep(1ms);
    EXPECT_GT(received_part_bytes(dest(), id, 2), 0u);
    conn.close(kCloseCancelled.code, kCloseCancelled.reason);
    co_return Heard{std::move(accept), vb, vc};
  }());
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_EQ(second->accept,
            ReceiverReply(
                Accept{{{0, a.size(), true}, {1, 0, false}, {2, 0, false}, {3, d.size(), true}}}));
  EXPECT_EQ(second->b, (FileVerdict{1, true}));
  EXPECT_EQ(second->c_inside, (FileVerdict{2, false}));
  EXPECT_EQ(status_once(receiver, [](auto& s) { return is(s, TransferStatus::Kind::cancelled); }),
            TransferStatus::cancelled("cancelled by the sender"));

  expect_only_new_entries_in_dest();
  EXPECT_EQ(inode_of(dest() / "projx" / "b"), b_inode);
  EXPECT_EQ(inode_of(dest() / "projy" / "sub" / "c"), c_inode);
  EXPECT_EQ(read_text(outside() / "keep.txt"), "outside");
  EXPECT_EQ(read_text(dest() / "projx" / "b (2)"), b);
  // Verified files stay; nothing unfinished does.
  EXPECT_EQ(snapshot(dest()),
            (std::map<std::string, std::string>{{"projx", "folder"},
                                                {"projx/a", "file " + a},
                                                {"projx/b", "file " + std::string(40, 'u')},
                                                {"projx/b (2)", "file " + b},
                                                {"projy", "folder"},
                                                {"projy/sub", "folder"},
                                                {"projy/sub/c", "file the user's c"},
                                                {"projy/sub/d", "file d"},
                                                {"projy/sub/link", "file outside"}}));
  EXPECT_FALSE(fs::exists(dest() / kPartialDir));
}

// A record of the version that wrote files in place: a file it lists complete and still whole
// stays complete; one cut off under its own name is not trusted, its size not told, and it is
// not touched: the file is received again and placed beside it.
TEST_F(HostileSenderTest, ARecordOfFilesWrittenInPlaceTrustsOnlyWhatItListsComplete) {
  Receiver receiver(dest());
  Sender sender;
  const std::string a = "whole a", big(300'000, 'b');
  const Manifest m{
      "2 items", {{"a.txt", a.size(), {}}, {"big.bin", big.size(), {}}}, {}, a.size() + big.size()};
  const auto id = sender.id_for(receiver, m);
  std::ofstream(dest() / "a.txt") << a;
  std::ofstream(dest() / "big.bin") << big.substr(0, 100'000);
  const auto cut_off = File::open_read(dest() / "big.bin");
  ASSERT_TRUE(cut_off.ok());
  fs::create_directory(dest() / kPartialDir);
  ASSERT_TRUE(store_sidecar(sidecar_path_for(dest(), id),
                            Sidecar{{}, {0}, 2, {{"big.bin", cut_off->facts()->identity}}, {}})
                  .ok());
  const auto inode = inode_of(dest() / "big.bin");
  auto heard = hostile_rt().block_on(
      [&]() -> base::Task<base::Result<std::pair<ReceiverReply, FileVerdict>>> {
        TARVO_CO_TRY(conn, co_await sender.dial(receiver));
        TARVO_CO_TRY(control, co_await conn.open_bi());
        TARVO_CO_TRY(accept, co_await offer(control, id, m));
        TARVO_CO_TRY(verdict, co_await send_file(conn, id, 1, 0, big));
        conn.close(kCloseRetry.code, kCloseRetry.reason);
        co_return std::pair{std::move(accept), verdict};
      }());
  ASSERT_TRUE(heard.ok()) << heard.error().chain();
  EXPECT_EQ(heard->first, ReceiverReply(Accept{{{0, a.size(), true}, {1, 0, false}}}));
  EXPECT_EQ(heard->second, (FileVerdict{1, true}));
  EXPECT_EQ(inode_of(dest() / "big.bin"), inode);
  EXPECT_EQ(read_text(dest() / "big.bin"), big.substr(0, 100'000));
  EXPECT_EQ(read_text(dest() / "big (2).bin"), big);
}

// However a receive ends for good, it leaves nothing unfinished: no part, no record, no folder it
// made for files that never came. What was verified stays.
TEST_F(HostileSenderTest, AReceiveThatEndsForGoodLeavesNothingUnfinished) {
  struct Case {
    const char* name;
    std::optional<CloseCode> sender_closes;  // else the user cancels
    TransferStatus ends;
  } cases[] = {
      {"the sender cancels", kCloseCancelled, TransferStatus::cancelled("cancelled by the sender")},
      {"the sender fails", kCloseFailed, TransferStatus::failed("the sender failed")},
      {"the user cancels", std::nullopt, TransferStatus::cancelled()},
  };
  for (const auto& c : cases) {
    const fs::path into = dest() / c.name;
    fs::create_directories(into);
    Receiver receiver(into);
    Sender sender;
    const std::string done = "done", big(6 << 20, 'b');
    const Manifest m{
        "2 items",
        {{"tree/done", done.size(), {}}, {"tree/big", big.size(), {}}, {"other/x", 1, {}}},
        {"tree/empty", "folder"},
        done.size() + big.size() + 1};
    const auto id = sender.id_for(receiver, m);
    auto sent = hostile_rt().block_on([&]() -> base::Task<base::Result<FileVerdict>> {
      TARVO_CO_TRY(conn, co_await sender.dial(receiver));
      TARVO_CO_TRY(control, co_await conn.open_bi());
      TARVO_CO_CHECK(co_await offer(control, id, m));
      TARVO_CO_TRY(verdict, co_await send_file(conn, id, 0, 0, done));
      TARVO_CO_TRY(started,
                   co_await start_file(conn, id, 1, std::string_view(big).substr(0, 5 << 20)));
      for (int i = 0; i < 10'000 && received_part_bytes(into, id, 1) == 0; ++i)
        co_await base::sleep(1ms);
      EXPECT_GT(received_part_bytes(into, id, 1), 0u) << c.name;
      if (c.sender_closes)
        conn.close(c.sender_closes->code, c.sender_closes->reason);
      else
        registry_cancel(receiver.state->transfers, id);
      auto closing = base::race(conn.closed(), base::sleep(20s));
      (void)co_await std::move(closing);
      co_return verdict;
    }());
    ASSERT_TRUE(sent.ok()) << c.name << ": " << sent.error().chain();
    EXPECT_TRUE(sent->ok) << c.name;
    EXPECT_EQ(status_once(receiver, [](auto& s) { return s.is_terminal(); }), c.ends) << c.name;
    EXPECT_EQ(snapshot(into),
              (std::map<std::string, std::string>{{"tree", "folder"}, {"tree/done", "file done"}}))
        << c.name;
    EXPECT_FALSE(fs::exists(into / kPartialDir)) << c.name;
  }
}

namespace {

// The process's CPU seconds and the bytes its write calls passed on, so far.
std::pair<double, std::uint64_t> cpu_and_written() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  std::uint64_t written = 0;
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("wchar:")) written = std::stoull(line.substr(6));
  return {cpu, written};
}

}  // namespace

// An accepted offer makes nothing but the receiver's own folder and its record: a top-level folder
// waits for the first file verified in it, also where every name had to be numbered. File
// streams that bring a header and nothing more write nothing to the record.
TEST_F(HostileSenderTest, AnAcceptedOfferMakesNoFolderAndHeadersWriteNoRecord) {
  constexpr int kFolders = 2000, kStreams = 40;
  for (int i = 0; i < kFolders; ++i) fs::create_directory(dest() / fmt::format("f{:04}", i));
  Receiver receiver(dest());
  Sender sender;
  Manifest m{"folders", {}, {}, 0};
  // Large enough to arrive in pieces: their parts are opened at the header.
  for (int i = 0; i < kStreams; ++i) m.files.push_back({fmt::format("f{:04}/x", i), 1 << 20, {}});
  for (int i = 0; i < kFolders; ++i) m.dirs.push_back(fmt::format("f{:04}", i));
  m.total_bytes = kStreams * (1 << 20);
  const auto id = sender.id_for(receiver, m);
  const auto base = sidecar_path_for(dest(), id),
             journal = dest() / kPartialDir / record_journal_name(transfer_id_hex(id));
  struct Seen {
    std::uintmax_t base_size = 0, journal_size = 0;
    ino_t base_inode = 0;
    std::size_t parts = 0;
    std::pair<double, std::uint64_t> cost;
  };
  auto seen = hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<Seen, Seen>>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    auto look = [&] {
      std::size_t parts = 0;
      for (const auto& e : fs::directory_iterator(dest() / kPartialDir))
        parts += e.path().extension() == ".part";
      return Seen{fs::file_size(base), fs::file_size(journal), inode_of(base), parts,
                  cpu_and_written()};
    };
    const Seen accepted = look();
    std::vector<net::BiStream> streams;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      TARVO_CO_TRY(stream, co_await start_file(conn, id, i, {}));
      streams.push_back(std::move(stream));
    }
    Seen after = look();
    for (int i = 0; i < 2000 && after.parts < kStreams; ++i) {
      co_await base::sleep(5ms);
      after = look();
    }
    conn.close(kCloseRetry.code, kCloseRetry.reason);
    co_return std::pair{accepted, after};
  }());
  ASSERT_TRUE(seen.ok()) << seen.error().chain();
  const auto& [accepted, after] = *seen;
  EXPECT_EQ(accepted.parts, 0u);
  EXPECT_EQ(accepted.journal_size, 0u);
  EXPECT_EQ(after.parts, std::size_t{kStreams});
  EXPECT_EQ(after.base_size, accepted.base_size);
  EXPECT_EQ(after.base_inode, accepted.base_inode);
  EXPECT_EQ(after.journal_size, 0u);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dest()))
    entries += e.path().filename() != kPartialDir;
  EXPECT_EQ(entries, std::size_t{kFolders});  // the user's alone
  std::printf(
      "[figures] record %ju bytes at the Accept; %d headers: %.2f s CPU, %ju bytes written, "
      "journal %ju bytes\n",
      accepted.base_size, kStreams, after.cost.first - accepted.cost.first,
      static_cast<std::uintmax_t>(after.cost.second - accepted.cost.second), after.journal_size);
}

// A sender that completed a transfer but did not say so in its close comes back with the same
// offer and hears that every file is here; where its Done should come it announces 64 MiB. That
// frame is refused before its body is read, and another sender goes on meanwhile.
TEST_F(HostileSenderTest, AReturningSenderOfACompletedReceiveIsHeardOnlyForItsDone) {
  Receiver receiver(dest());
  Sender returning, honest;
  const std::string a = "aaaa";
  const Manifest m{"a.txt", {{"a.txt", a.size(), {}}}, {}, a.size()};
  const auto id = returning.id_for(receiver, m);
  auto completed = hostile_rt().block_on([&]() -> base::Task<base::Result<ReceiverReply>> {
    TARVO_CO_TRY(conn, co_await returning.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    TARVO_CO_TRY(verdict, co_await send_file(conn, id, 0, 0, a));
    EXPECT_TRUE(verdict.ok);
    TARVO_CO_CHECK(co_await write_frame(control.first, SenderMessage(Done{})));
    TARVO_CO_TRY(ack, co_await read_frame<ReceiverReply>(control.second));
    conn.close(kCloseRetry.code, kCloseRetry.reason);
    co_return ack;
  }());
  ASSERT_TRUE(completed.ok()) << completed.error().chain();
  ASSERT_EQ(*completed, ReceiverReply(DoneAck{true, {}}));

  reset_peak_rss();
  const double before = peak_rss_mib();
  base::Clock::duration slowest{};
  int sent = 0;
  auto outcome = hostile_rt().block_on([&]() -> base::Task<base::Result<bool>> {
    TARVO_CO_TRY(conn, co_await returning.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_TRY(again, co_await offer(control, id, m));
    EXPECT_EQ(again, ReceiverReply(Accept{{{0, a.size(), true}}}));
    bool ended = false;
    auto hostile = [&]() -> base::Task<base::Result<bool>> {
      auto writing = write_long_offer_frame(control.first, kMaxFrameBody);
      const bool written = (co_await std::move(writing)).ok();
      auto closing = base::race(conn.closed(), base::sleep(60s));
      auto closed = co_await std::move(closing);
      EXPECT_EQ(closed.index(), 0u);
      ended = true;
      co_return written;
    };
    // Another sender's transfers, one after another, until the frame was read or refused.
    auto other = [&]() -> base::Task<base::Result<void>> {
      do {
        const auto start = base::Clock::now();
        const std::string name = fmt::format("b{}.txt", sent), b = "honest bytes";
        const Manifest hm{name, {{name, b.size(), {}}}, {}, b.size()};
        const auto hid = honest.id_for(receiver, hm);
        TARVO_CO_TRY(hconn, co_await honest.dial(receiver));
        TARVO_CO_TRY(hcontrol, co_await hconn.open_bi());
        TARVO_CO_CHECK(co_await offer(hcontrol, hid, hm));
        TARVO_CO_TRY(verdict, co_await send_file(hconn, hid, 0, 0, b));
        TARVO_CO_CHECK(co_await write_frame(hcontrol.first, SenderMessage(Done{})));
        TARVO_CO_TRY(ack, co_await read_frame<ReceiverReply>(hcontrol.second));
        EXPECT_TRUE(verdict.ok && ack == ReceiverReply(DoneAck{true, {}})) << name;
        hconn.close(kCloseDone.code, kCloseDone.reason);
        slowest = std::max(slowest, base::Clock::now() - start);
        ++sent;
      } while (!ended);
      co_return base::Ok{};
    };
    auto both = base::join(hostile(), other());
    auto [written, others] = co_await std::move(both);
    TARVO_CO_CHECK(std::move(others));
    co_return std::move(written);
  }());
  ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
  // The receiver closed the connection with most of the frame unsent.
  EXPECT_FALSE(*outcome);
  EXPECT_GE(sent, 1);
  EXPECT_EQ(read_text(dest() / "b0.txt"), "honest bytes");
  std::printf(
      "[figures] peak RSS %.0f MiB -> %.0f MiB; %d honest sends meanwhile, the slowest %.2f s\n",
      before, peak_rss_mib(), sent, std::chrono::duration<double>(slowest).count());
}

namespace {

// The first reply to an offer that is announced and then never sent.
base::Task<base::Result<ReceiverReply>> announce_offer(Sender& sender, const Receiver& receiver,
                                                       std::vector<net::Connection>& held) {
  const std::uint8_t announced[] = {0x04, 0x00, 0x00, 0x00, 0x00, 0x02};  // 64 MiB, two bytes of it
  TARVO_CO_TRY(conn, co_await sender.dial(receiver));
  held.push_back(conn);
  TARVO_CO_TRY(control, co_await conn.open_bi());
  TARVO_CO_CHECK(co_await control.first.write_all(announced));
  co_return co_await read_frame<ReceiverReply>(control.second);
}

}  // namespace

// Four fresh keys with four connections each, all from this host, hold the host's share of the
// open offers and no more: the rest hear busy at once, a trusted sender on the same host gets in,
// and so does no further stranger from here.
TEST_F(HostileSenderTest, FreshKeysFromOneHostHoldOnlyItsShareOfTheOpenOffers) {
  const ReceiverLimits limits;
  Receiver receiver(std::nullopt, limits);
  std::vector<Sender> keys(4);
  Sender trusted, stranger;
  receiver.trusted->replace({trusted.key.public_key()});
  const Manifest m{"a", {{"a", 1, {}}}, {}, 1};
  auto replies = hostile_rt().block_on([&]()
                                           -> base::Task<base::Result<std::vector<ReceiverReply>>> {
    std::vector<net::Connection> held;
    base::TaskSet<base::Result<ReceiverReply>> reads(co_await base::asio::this_coro::executor);
    for (auto& key : keys)
      for (int i = 0; i < 4; ++i) reads.spawn(announce_offer(key, receiver, held));
    // Those beyond the host's share are answered; those within it wait for their frames.
    std::vector<ReceiverReply> out;
    for (std::size_t i = 0; i < 16 - limits.untrusted.open_offers.per_host; ++i) {
      auto reply = co_await reads.join_next();
      if (!reply || !reply->ok()) co_return base::Error("a read ended without a reply");
      TARVO_CO_TRY(r, std::move(**reply));
      out.push_back(std::move(r));
    }
    TARVO_CO_TRY(conn, co_await trusted.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    SenderMessage message(Offer{kProtocolVersion, trusted.id_for(receiver, m), m, std::nullopt});
    TARVO_CO_CHECK(co_await write_frame(control.first, message));
    TARVO_CO_TRY(pending, co_await read_frame<ReceiverReply>(control.second));
    out.push_back(std::move(pending));
    TARVO_CO_TRY(busy, co_await announce_offer(stranger, receiver, held));
    out.push_back(std::move(busy));
    reads.abort_all();
    co_await reads.join_all();
    co_return out;
  }());
  ASSERT_TRUE(replies.ok()) << replies.error().chain();
  const ReceiverReply busy(Decline{{DeclineReason::Kind::busy, {}}});
  for (std::size_t i = 0; i + 2 < replies->size(); ++i) EXPECT_EQ((*replies)[i], busy) << i;
  EXPECT_EQ(replies->end()[-2], ReceiverReply(Pending{}));
  EXPECT_EQ(replies->back(), busy);
}

// Offers that wait for the user's answer count among the waiting ones, not the manifests: the
// receives that need no answer keep the manifests' room, and strangers' waiting offers have a
// share of their own.
TEST_F(HostileSenderTest, OffersWaitingForTheUserLeaveTheManifestsRoom) {
  const Manifest m{"a", {{"a", 1, {}}}, {}, 1};
  const auto kept = CompactManifest::from(m).memory_bytes() + 20 + 160;
  ReceiverLimits limits;
  limits.manifest_bytes = kept + kept / 2;  // room for one
  limits.untrusted.waiting_offers.per_host = 2;
  Receiver receiver(dest(), limits);
  std::vector<Sender> strangers(3);
  Sender contact;
  for (auto& s : strangers) receiver.answer->ask.insert(s.key.public_key());
  receiver.trusted->replace({contact.key.public_key()});
  std::vector<net::Connection> held;
  auto replies =
      hostile_rt().block_on([&]() -> base::Task<base::Result<std::vector<ReceiverReply>>> {
        std::vector<ReceiverReply> out;
        for (std::size_t i = 0; i < strangers.size(); ++i) {
          TARVO_CO_TRY(conn, co_await strangers[i].dial(receiver));
          held.push_back(conn);
          TARVO_CO_TRY(control, co_await conn.open_bi());
          SenderMessage message(
              Offer{kProtocolVersion, strangers[i].id_for(receiver, m), m, std::nullopt});
          TARVO_CO_CHECK(co_await write_frame(control.first, message));
          TARVO_CO_TRY(pending, co_await read_frame<ReceiverReply>(control.second));
          // The host's two waiting places are taken; the third stranger hears that the node is
          // busy.
          if (i + 1 < strangers.size()) {
            const int waiting = static_cast<int>(i) + 1;
            if (!co_await eventually_holds(
                    [&] { return receiver.answer->waiting_for_user.load() == waiting; }))
              co_return base::Error("the offer did not come to wait");
            continue;
          }
          TARVO_CO_TRY(busy, co_await read_frame<ReceiverReply>(control.second));
          out.push_back(std::move(busy));
        }
        TARVO_CO_TRY(conn, co_await contact.dial(receiver));
        TARVO_CO_TRY(control, co_await conn.open_bi());
        TARVO_CO_TRY(accept, co_await offer(control, contact.id_for(receiver, m), m));
        out.push_back(std::move(accept));
        co_return out;
      }());
  ASSERT_TRUE(replies.ok()) << replies.error().chain();
  EXPECT_EQ((*replies)[0], ReceiverReply(Decline{{DeclineReason::Kind::busy, {}}}));
  EXPECT_EQ((*replies)[1], ReceiverReply(Accept{{{0, 0, false}}}));
}

// A sender that the application refuses by its id alone hears so once the start of its offer has
// come, however much more it announced, and the refusal is told as any declined offer is.
TEST_F(HostileSenderTest, ASenderTheApplicationRefusesIsNotReadWhole) {
  Receiver receiver(dest());
  Sender stranger;
  receiver.answer->refused.insert(stranger.key.public_key());
  auto outcome =
      hostile_rt().block_on([&]() -> base::Task<base::Result<std::pair<ReceiverReply, bool>>> {
        TARVO_CO_TRY(conn, co_await stranger.dial(receiver));
        TARVO_CO_TRY(control, co_await conn.open_bi());
        auto writing = [&]() -> base::Task<base::Result<bool>> {
          auto frame = write_long_offer_frame(control.first, kMaxFrameBody);
          co_return (co_await std::move(frame)).ok();
        };
        auto answered = [&]() -> base::Task<base::Result<ReceiverReply>> {
          auto reply = co_await read_frame<ReceiverReply>(control.second);
          conn.close(kCloseFailed.code, kCloseFailed.reason);
          co_return reply;
        };
        auto both = base::join(writing(), answered());
        auto [written, reply] = co_await std::move(both);
        TARVO_CO_TRY(r, std::move(reply));
        TARVO_CO_TRY(whole, std::move(written));
        co_return std::pair{std::move(r), whole};
      }());
  ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
  EXPECT_EQ(outcome->first, ReceiverReply(Decline{{DeclineReason::Kind::not_authorized, {}}}));
  EXPECT_FALSE(outcome->second);
  EXPECT_EQ(receiver.answer->decided.load(), 0);
  auto event = receiver.events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (Event{Event::IncomingOffer{
                        base::hex_encode(TransferId{}), stranger.key.public_key().to_string(), "r",
                        0, 0, false, DeclineReason{DeclineReason::Kind::not_authorized, {}}}}));
}

// The time an offer has to arrive in stands still while the application is asked about its
// sender: a slow answer does not cut an honest offer off.
TEST_F(HostileSenderTest, ASlowQuestionAboutTheSenderIsNotTheOffersTime) {
  Receiver receiver(dest(), {}, 2s);
  receiver.answer->admit_after = 4s;
  Sender sender;
  const Manifest m{"a", {{"a", 1, {}}}, {}, 1};
  auto reply = hostile_rt().block_on([&]() -> base::Task<base::Result<ReceiverReply>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    co_return co_await offer(control, sender.id_for(receiver, m), m);
  }());
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ(*reply, ReceiverReply(Accept{{{0, 0, false}}}));
}

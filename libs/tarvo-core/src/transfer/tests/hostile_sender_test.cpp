// The real receive task on a real endpoint against a sender that writes crafted frames. After each
// case nothing outside the destination has changed and what the destination held is untouched.

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/net/endpoint.hpp"
#include "tarvo/net/router.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/receive_task.hpp"
#include "util/blake3_hasher.hpp"
#include "util/transfer_id.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::core;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

base::Runtime& rt() {
  static base::Runtime r(2);
  return r;
}

// Accepts every offer into one folder, or keeps the sender waiting for ever.
class Answer final : public OfferHandler {
 public:
  explicit Answer(std::optional<fs::path> dest) : dest_(std::move(dest)) {}
  base::Task<OfferDecision> decide(net::EndpointId, OfferSummary, OfferWaiting&) override {
    if (!dest_) co_await base::sleep(1h);
    co_return OfferDecision::accept(*dest_);
  }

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

struct OpenOffers {
  std::uint32_t count = kMaxOpenOffers;
  std::uint64_t bytes = kMaxOpenOfferBytes;
};

// The receive side: an endpoint serving "tarvo/1" with the receive task and short deadlines.
struct Receiver {
  // Deadlines are short only where a test waits for them: a loaded machine may pause a sender.
  explicit Receiver(std::optional<fs::path> dest, OpenOffers open = OpenOffers(), base::Clock::duration deadline = 30s) {
    auto key = net::SecretKey::generate();
    auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
    events = std::move(rx);
    state = std::make_shared<ProtocolState>();
    state->own_id = key.public_key();
    state->offer_handler = std::make_shared<Answer>(std::move(dest));
    state->events = tx;
    state->timings.offer_arrival = deadline;
    state->timings.stream_stall = deadline;
    state->receiver = std::make_shared<ReceiverState>(open.count, open.bytes);
    state->tasks = std::make_shared<base::TaskSet<void>>(rt().executor(), "the test receiver");
    net::TransportConfig transport;
    transport.max_concurrent_bidi_streams = 256;
    net::EndpointOptions eo{key, {std::string(kProtocolLabel)}, transport, std::nullopt};
    auto ep = net::Endpoint::bind(rt().executor(), std::move(eo));
    EXPECT_TRUE(ep.ok());
    addr = {ep->id(), {}};
    for (const auto& bound : ep->bound_addrs())
      if (bound.address().is_v4())
        addr.addrs.insert(net::IpAddr(boost::asio::ip::make_address("127.0.0.1"), bound.port()));
    router.emplace(net::RouterBuilder(*ep).accept(std::string(kProtocolLabel),
                                                  std::make_shared<ReceiveHandler>(state))
                       .spawn(rt().executor()));
  }
  ~Receiver() {
    rt().block_on([this]() -> base::Task<void> {
      co_await router->shutdown();
      co_await state->tasks->shutdown();
    }());
  }

  std::shared_ptr<ProtocolState> state;
  EventReceiver events;
  net::PeerAddr addr;
  std::optional<net::Router> router;
};

// A sender that says exactly what a test makes it say.
struct Sender {
  Sender() : key(net::SecretKey::generate()) {
    net::EndpointOptions eo{key, {}, {}, std::nullopt};
    ep.emplace(*net::Endpoint::bind(rt().executor(), std::move(eo)));
  }
  ~Sender() { rt().block_on(ep->close()); }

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

Digest digest_of(std::string_view s) {
  Blake3Hasher h;
  h.update({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  return h.finalize();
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
  const Digest digest = digest_of(whole);
  TARVO_CO_CHECK(co_await stream.first.write_all(digest));
  TARVO_CO_CHECK(co_await stream.first.finish());
  co_return co_await read_frame<FileVerdict>(stream.second);
}

// Every entry under a folder, links not followed: kind and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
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
      if (rel.starts_with("dest/.tarvo-partial")) continue;  // the receiver's own records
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
                            Sidecar{{{"a.txt", "victim.txt"}, {"d", "link"}}, {}, 2})
                  .ok());
  remember();

  auto replies = rt().block_on([&]() -> base::Task<base::Result<std::vector<ReceiverReply>>> {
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
  auto verdicts = rt().block_on([&]() -> base::Task<base::Result<std::pair<FileVerdict, FileVerdict>>> {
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
  const std::string f = "sent into the link";
  const Manifest m{"d", {{"d/sub/f", f.size(), {}}}, {"d", "d/sub"}, f.size()};
  const auto id = sender.id_for(receiver, m);
  auto verdict = rt().block_on([&]() -> base::Task<base::Result<FileVerdict>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    // Between acceptance and the file: the received folder becomes a link to elsewhere.
    fs::remove_all(dest() / "d" / "sub");
    fs::create_directory_symlink(outside(), dest() / "d" / "sub");
    remember();
    co_return co_await send_file(conn, id, 0, 0, f);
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
  auto verdicts = rt().block_on([&]() -> base::Task<base::Result<std::pair<FileVerdict, FileVerdict>>> {
    TARVO_CO_TRY(conn, co_await sender.dial(receiver));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await offer(control, id, m));
    // The first stream holds the file: its header and some bytes are in before the second opens.
    TARVO_CO_TRY(first, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await write_frame(first.first, FileHeader{id, 0, 0}));
    TARVO_CO_CHECK(co_await first.first.write_all({reinterpret_cast<const std::uint8_t*>(f.data()), 1000}));
    // Its handler has claimed the file once the file is there.
    while (!fs::exists(dest() / "f")) co_await base::sleep(1ms);
    // The second stream for the file hears its verdict after the header alone.
    TARVO_CO_TRY(other, co_await conn.open_bi());
    TARVO_CO_CHECK(co_await write_frame(other.first, FileHeader{id, 0, 0}));
    TARVO_CO_TRY(second, co_await read_frame<FileVerdict>(other.second));
    auto rest = std::string_view(f).substr(1000);
    TARVO_CO_CHECK(co_await first.first.write_all({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()}));
    const Digest digest = digest_of(f);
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
  auto refused = rt().block_on([&]() -> base::Task<base::Result<bool>> {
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
  auto outcome = rt().block_on([&]() -> base::Task<base::Result<std::pair<bool, bool>>> {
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
  const auto frame_bytes = encode_sender_message(Offer{kProtocolVersion, {}, m, std::nullopt}).size();
  // The user never answers: the first offer stays open, and there is room for no second one.
  const std::pair<const char*, OpenOffers> limits[] = {
      {"one offer at a time", {1, kMaxOpenOfferBytes}},
      {"the bytes of one offer", {kMaxOpenOffers, frame_bytes}},
  };
  for (const auto& [name, open] : limits) {
    Receiver receiver(std::nullopt, open);
    Sender sender;
    const auto id = sender.id_for(receiver, m);
    auto second = rt().block_on([&]() -> base::Task<base::Result<std::pair<ReceiverReply, ReceiverReply>>> {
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

TEST_F(HostileSenderTest, ATornRecordResumesTheTransfersOwnPartialFile) {
  Sender sender;
  const std::string big(600'000, 'b');
  const Manifest m{"big.bin", {{"big.bin", big.size(), {}}}, {}, big.size()};
  for (const char* torn : {"", R"({"rename":{},"compl)"}) {
    Receiver receiver(dest());
    const auto id = sender.id_for(receiver, m);
    std::ofstream(dest() / "big.bin", std::ios::binary) << big.substr(0, 250'000);
    fs::create_directories(dest() / kPartialDir);
    std::ofstream(sidecar_path_for(dest(), id)) << torn;
    auto reply = rt().block_on([&]() -> base::Task<base::Result<std::pair<ReceiverReply, FileVerdict>>> {
      TARVO_CO_TRY(conn, co_await sender.dial(receiver));
      TARVO_CO_TRY(control, co_await conn.open_bi());
      TARVO_CO_TRY(accept, co_await offer(control, id, m));
      // The record is whole again, written by this receiver, before any file arrives.
      struct stat st {};
      EXPECT_EQ(::stat(sidecar_path_for(dest(), id).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE(read_sidecar(read_text(sidecar_path_for(dest(), id))).ok());
      TARVO_CO_TRY(verdict, co_await send_file(conn, id, 0, 250'000, big));
      conn.close(kCloseRetry.code, kCloseRetry.reason);
      co_return std::pair{std::move(accept), verdict};
    }());
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    EXPECT_EQ(reply->first, ReceiverReply(Accept{{{0, 250'000, false}}})) << "record: " << torn;
    EXPECT_EQ(reply->second, (FileVerdict{0, true}));
    EXPECT_EQ(read_text(dest() / "big.bin"), big);
    EXPECT_FALSE(fs::exists(dest() / "big (2).bin"));
    fs::remove(dest() / "big.bin");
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
    return rt().block_on([&]() -> base::Task<base::Result<ReceiverReply>> {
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

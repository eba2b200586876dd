/*
 * End-to-end checks of the node's transfer protocol over loopback. Nodes on one shared runtime
 * send to each other, or hand-written senders speak frames to a receiving node directly. Each
 * check then looks at final events, reply frames and the receiving folder's tree. Helpers start
 * nodes with a fixed offer answer and a constant back-off, dial the IPv4 loopback, wait up to 30 s
 * for a final or progress event, and compare trees with the partial folder left out. Every case
 * works in its own temporary folders, and TestNode's destructor blocks on the node's shutdown.
 */
#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/core/node/node.hpp"
#include "tarvo/core/transfer/state/transfer_status.hpp"
#include "tarvo/core/util/blake3_hasher.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "tarvo/net/testing/udp_forwarder.hpp"
#include "transfer/recv/part_files.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/send/send_plan.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::core;
using namespace std::chrono_literals;

namespace {

// A single four-thread runtime, built on first use and shared by every case in the process; it
// lives until the process ends, so nodes from all cases run on it.
base::Runtime& rt() {
  static base::Runtime r(4);
  return r;
}

// Answers every offer with the same decision at once, whoever sends it and whatever it holds.
class FixedAnswer final : public OfferHandler {
 public:
  explicit FixedAnswer(OfferDecision d) : decision_(std::move(d)) {}
  base::Task<OfferDecision> decide(net::EndpointId, OfferSummary, OfferWaiting&) override { co_return decision_; }

 private:
  OfferDecision decision_;
};

// Holds a node with the receiving end of its event channel. node is optional so that a case can
// reset it after shutting it down itself.
struct TestNode {
  TestNode(std::optional<Node> n, EventReceiver e) : node(std::move(n)), events(std::move(e)) {}
  TestNode(TestNode&&) = default;
  // Each test leaves nothing running behind it.
  ~TestNode() {
    // An emptied optional skips shutdown as well.
    if (node && node->state()) rt().block_on(node->shutdown());  // not a moved-from one
  }
  std::optional<Node> node;
  EventReceiver events;
};

// Each node gets a fresh key and mDNS off, and its back-off returns `backoff` for every attempt
// number. `tune` runs last, so it can override any of these options.
TestNode start_node(OfferDecision answer, std::chrono::milliseconds backoff = 50ms,
                    const std::function<void(NodeOptions&)>& tune = {}) {
  auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
  NodeOptions options;
  options.secret_key = net::SecretKey::generate();
  options.mdns = false;
  // The attempt count is ignored: with 50ms every retry waits 50 ms, with 1ms retries are
  // near-immediate, and with 1h the first back-off outlasts any case.
  options.timings.backoff = [backoff](std::uint32_t) { return backoff; };
  if (tune) tune(options);
  auto node = rt().block_on(Node::start(options, std::make_shared<FixedAnswer>(std::move(answer)), tx));
  EXPECT_TRUE(node.ok()) << node.error().chain();
  return {std::move(*node), std::move(rx)};
}

// The loopback address of a node, as a sender would dial it.
net::PeerAddr loopback_addr(const Node& node) {
  net::PeerAddr addr{node.endpoint().id(), {}};
  for (const auto& bound : node.endpoint().bound_addrs())
    if (bound.address().is_v4())
      addr.addrs.insert(net::IpAddr(boost::asio::ip::make_address("127.0.0.1"), bound.port()));
  return addr;
}

// The first final event, or nothing within the time.
std::optional<Event> final_event(EventReceiver& events) {
  // Races the next event against 30 s: index 1 means the sleep won, and an empty event means the
  // channel closed. Progress and other events are skipped, and each one is printed to stderr as
  // JSON when TARVO_TEST_EVENTS is set.
  return rt().block_on([&]() -> base::Task<std::optional<Event>> {
    for (;;) {
      auto next = co_await base::race(events.recv(), base::sleep(30s));
      if (next.index() == 1) co_return std::nullopt;
      auto& e = std::get<0>(next);
      if (!e) co_return std::nullopt;
      if (std::getenv("TARVO_TEST_EVENTS")) fmt::print(stderr, "event {}\n", event_to_json(*e).dump());
      if (std::holds_alternative<Event::TransferCompleted>(e->kind) ||
          std::holds_alternative<Event::TransferFailed>(e->kind))
        co_return e;
    }
  }());
}

// Maps each path relative to root to its file's bytes, with folders as "name/" and an empty value.
// Two trees compare equal only when names, structure and contents agree; modification times are
// not compared.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(e.path(), root).string();
    // The partial folder and everything under it start with this prefix, so all of them are
    // skipped even though the iterator still walks into it.
    if (rel.starts_with(".tarvo-partial")) continue;
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Files whose names only differ in what some file systems fold together: case, the accents of
// Unicode's two forms, the dotless i, trailing dots and blanks. Each holds its own name.
const char* const kLookAlikeNames[] = {
    "Makefile", "makefile", "xt_CONNMARK.h", "xt_connmark.h", "Stra\u00dfe.txt", "STRASSE.txt", "d\u0131r.txt",
    "dir.txt", "caf\u00e9.txt", "cafe\u0301.txt", "notes", "notes.", "draft", "draft ",
};

// A tree of look-alike names, in folders of look-alike names too.
fs::path make_look_alike_tree(const fs::path& root) {
  // The two folders differ only in case and each holds only-here.txt with the folder's name as
  // content. Folding them would therefore merge two same-named files with different bytes. Every
  // look-alike file holds its own name, so any swap shows up in the tree.
  const auto tree = root / "tree";
  for (const char* folder : {"Readme", "README"}) {
    fs::create_directories(tree / folder);
    std::ofstream(tree / folder / "only-here.txt") << folder;
  }
  for (const char* name : kLookAlikeNames) std::ofstream(tree / name) << name;
  return tree;
}

// The outcome of sending `paths` from a new node to a new node that takes everything into `dest`.
std::pair<Event, Event> send_between_nodes(const std::vector<fs::path>& paths, const fs::path& dest) {
  // The sender's own answer is never consulted, since it only sends; its folder is just a
  // placeholder path.
  auto receiver = start_node(OfferDecision::accept(dest));
  auto sender = start_node(OfferDecision::accept(dest / "unused"));
  // Dials the receiver's loopback address; the id comes back as soon as the transfer is
  // registered, before anything is sent.
  auto id = rt().block_on(sender.node->send(loopback_addr(*receiver.node), paths));
  EXPECT_TRUE(id.ok()) << id.error().chain();
  auto sent = final_event(sender.events);
  EXPECT_TRUE(sent);
  if (!sent) return {};
  // A refused offer ends nothing on the receiving side.
  if (!std::holds_alternative<Event::TransferCompleted>(sent->kind)) return {*sent, *sent};
  auto received = final_event(receiver.events);
  EXPECT_TRUE(received);
  return {*sent, received.value_or(*sent)};
}

// An exFAT folder, as on a USB stick: an image on a loop device, mounted through FUSE. Where the
// machine cannot make one, `skipped` says why.
struct ExfatFolder {
  // Each step that cannot be done sets skipped and returns, leaving mounted false and device empty
  // where that step was not reached, so the destructor undoes only what was done. The steps are a
  // root check, the tools on PATH, a 64 MiB image formatted as exFAT, attached to the first free
  // loop device, then mounted through FUSE.
  explicit ExfatFolder(const fs::path& root) : image(root / "stick.img"), path(root / "stick") {
    if (::geteuid() != 0) {
      skipped = "mounting an exFAT image needs root";
      return;
    }
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fusermount"}) {
      // `command -v` exits non-zero when the tool is not on PATH, and std::system passes the
      // shell's status back.
      if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) {
        skipped = fmt::format("{} is not installed (exfatprogs, exfat-fuse, fuse)", tool);
        return;
      }
    }
    fs::create_directories(path);
    if (!run(fmt::format("truncate -s 64M '{}' && mkfs.exfat '{}' >/dev/null", image.string(), image.string()))) {
      skipped = "mkfs.exfat failed";
      return;
    }
    FILE* out = ::popen(fmt::format("losetup -f --show '{}' 2>/dev/null", image.string()).c_str(), "r");
    char line[256] = {};
    // losetup --show prints the device it attached; the first line, cut at its newline, is the
    // device path. If popen fails or nothing is printed, device stays empty and the folder is
    // skipped.
    if (out && std::fgets(line, sizeof line, out)) device = std::string(line, std::strcspn(line, "\n"));
    if (out) ::pclose(out);
    if (device.empty()) {
      skipped = "no loop device can be attached here";
      return;
    }
    if (!run(fmt::format("mount.exfat-fuse '{}' '{}' >/dev/null 2>&1", device, path.string()))) {
      skipped = "the exFAT image cannot be mounted here (FUSE)";
      return;
    }
    mounted = true;
  }
  // Unmounts before detaching, since the loop device is in use while mounted.
  ~ExfatFolder() {
    if (mounted) run(fmt::format("fusermount -u '{}'", path.string()));
    if (!device.empty()) run(fmt::format("losetup -d '{}'", device));
  }
  // True only when the shell command exits with status 0.
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  fs::path image, path;
  std::string device, skipped;
  bool mounted = false;
};

// The root is named by process id and a counter, so two Dirs in one process or in parallel
// processes do not share folders. A leftover of the same name is removed first, and src and dest
// start empty.
struct Dirs {
  Dirs() : root(fs::temp_directory_path() / fmt::format("tarvo-node-{}-{}", ::getpid(), n++)) {
    fs::remove_all(root);
    fs::create_directories(root / "src");
    fs::create_directories(root / "dest");
  }
  ~Dirs() { fs::remove_all(root); }
  fs::path root;
  static inline int n = 0;
};

}  // namespace

TEST(NodeTransfer, SendsAFolderTreeThatArrivesWhole) {
  Dirs d;
  auto photos = d.root / "src" / "Fotos åäö";
  fs::create_directories(photos / "2024" / "empty");
  // 5 MiB plus 17 bytes, so the file does not end on a MiB boundary. The i*131 pattern is
  // truncated to a byte, e.g. i=2 gives 262, stored as 6, so a piece written at the wrong offset
  // changes the content.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  std::ofstream(photos / "2024" / "big.bin", std::ios::binary) << big;
  std::ofstream(photos / "empty.txt");
  std::ofstream(photos / "note.txt") << "hello";

  auto receiver = start_node(OfferDecision::accept(d.root / "dest"));
  auto sender = start_node(OfferDecision::accept(d.root / "unused"));
  auto id = rt().block_on(sender.node->send(loopback_addr(*receiver.node), {photos}));
  ASSERT_TRUE(id.ok()) << id.error().chain();

  auto sent = final_event(sender.events);
  auto received = final_event(receiver.events);
  ASSERT_TRUE(sent && received);
  ASSERT_TRUE(std::holds_alternative<Event::TransferCompleted>(sent->kind))
      << event_to_json(*sent).dump();
  ASSERT_TRUE(std::holds_alternative<Event::TransferCompleted>(received->kind))
      << event_to_json(*received).dump();
  // The selected folder arrives inside dest under its own name, so dest's tree must equal src's,
  // whose only child is that folder.
  EXPECT_EQ(tree_of(d.root / "src"), tree_of(d.root / "dest"));
  // A completed receive removes the partial folder.
  EXPECT_FALSE(fs::exists(d.root / "dest" / ".tarvo-partial"));
}

// On an ordinary folder every look-alike name stays its own file, both inside the tree and for
// loose top-level items sent beside it.
TEST(NodeTransfer, NamesThatDifferOnlyInCaseOrFormArriveAsTheyAreOnAnOrdinaryFolder) {
  Dirs d;
  const auto tree = make_look_alike_tree(d.root / "src");
  // Top-level items of look-alike names too, beside the tree.
  const auto loose = d.root / "loose";
  fs::create_directories(loose);
  std::vector<fs::path> paths{tree};
  // Each loose file is its own top-level path in the selection, so it lands at dest's top level
  // next to "tree".
  for (const char* name : {"Makefile", "makefile", "notes", "notes."}) {
    std::ofstream(loose / name) << name;
    paths.push_back(loose / name);
  }
  auto [sent, received] = send_between_nodes(paths, d.root / "dest");
  ASSERT_TRUE(std::holds_alternative<Event::TransferCompleted>(sent.kind)) << event_to_json(sent).dump();
  ASSERT_TRUE(std::holds_alternative<Event::TransferCompleted>(received.kind)) << event_to_json(received).dump();
  auto want = tree_of(d.root / "src");
  // Keys cannot collide here: the tree's keys start with "tree/", while the loose files are bare
  // names.
  want.merge(tree_of(loose));
  EXPECT_EQ(tree_of(d.root / "dest"), want);
}

// On exFAT the whole offer is refused, naming a pair of names that differ only in case. Names the
// file system keeps apart then arrive into the same folder intact.
TEST(NodeTransfer, AFolderThatFoldsNamesRefusesOnlyThePairsItWouldTakeAsOne) {
  Dirs d;
  ExfatFolder stick(d.root);
  if (!stick.skipped.empty()) GTEST_SKIP() << stick.skipped;
  // exFAT folds case but keeps composed and decomposed accents, the dotless i, ss and trailing dots
  // and blanks apart: only the pairs of case are one file there.
  auto [sent, received] = send_between_nodes({make_look_alike_tree(d.root / "src")}, stick.path);
  // The refusal ends the sender with a failure; there is no completion on either side.
  auto* failed = std::get_if<Event::TransferFailed>(&sent.kind);
  ASSERT_TRUE(failed) << event_to_json(sent).dump();
  // The first pair met in the order the tree was walked, each name whole.
  std::set<std::string> refusals;
  for (auto [a, b] : {std::pair{"Makefile", "makefile"}, {"xt_CONNMARK.h", "xt_connmark.h"}, {"Readme", "README"}}) {
    // After the first pass a and b are swapped, so each pair adds both orders.
    for (int i = 0; i < 2; ++i, std::swap(a, b))
      refusals.insert(fmt::format("peer rejected the transfer: tree/{} and tree/{} would be one entry in the "
                                  "receiving folder",
                                  a, b));
  }
  EXPECT_TRUE(refusals.contains(failed->snapshot.status.reason)) << failed->snapshot.status.reason;
  EXPECT_TRUE(fs::is_empty(stick.path)) << "a refused offer leaves nothing behind";

  // These are the names that the comment above says exFAT keeps apart. They are sent into the same
  // stick folder, which the refusal left empty.
  const auto apart = d.root / "apart";
  fs::create_directories(apart / "tree");
  for (const char* name : {"Stra\u00dfe.txt", "STRASSE.txt", "d\u0131r.txt", "dir.txt", "caf\u00e9.txt",
                           "cafe\u0301.txt", "notes", "notes.", "draft", "draft "})
    std::ofstream(apart / "tree" / name) << name;
  auto [sent_apart, received_apart] = send_between_nodes({apart / "tree"}, stick.path);
  // On failure the sender's event is printed, since it carries the reason.
  ASSERT_TRUE(std::holds_alternative<Event::TransferCompleted>(received_apart.kind))
      << event_to_json(sent_apart).dump();
  // The stick is compared with apart, whose only child is tree, because the selected folder
  // arrives under its own name.
  EXPECT_EQ(tree_of(stick.path), tree_of(apart));
}

// Each DeclineReason gives the sender exactly one failure text, and nothing reaches dest.
TEST(NodeTransfer, ADeclineEndsTheSendWithItsReason) {
  using K = DeclineReason::Kind;
  Dirs d;
  std::ofstream(d.root / "src" / "a.txt") << "a";
  // A 1 ms back-off keeps the busy case's repeated asks short.
  auto sender = start_node(OfferDecision::accept(d.root / "unused"), 1ms);
  // "declined" is the user's own answer; a busy peer is asked again until it has refused 121 times.
  const std::pair<DeclineReason, const char*> cases[] = {
      {{K::not_authorized, {}}, "peer rejected the transfer: not authorized"},
      {{K::quota_exceeded, {}}, "peer rejected the transfer: quota exceeded"},
      {{K::too_large, {}}, "peer rejected the transfer: transfer too large"},
      {DeclineReason::other("no room left"), "peer rejected the transfer: no room left"},
      {{K::declined, {}}, "declined"},
      {{K::busy, {}}, "peer stayed busy"},
  };
  // One sender serves all cases. Each case has a fresh receiver that declines with its reason and
  // is shut down when the iteration ends.
  for (const auto& [reason, text] : cases) {
    auto receiver = start_node(OfferDecision::decline(reason));
    auto id = rt().block_on(sender.node->send(loopback_addr(*receiver.node), {d.root / "src" / "a.txt"}));
    ASSERT_TRUE(id.ok()) << id.error().chain();
    auto sent = final_event(sender.events);
    ASSERT_TRUE(sent) << text;
    auto* failed = std::get_if<Event::TransferFailed>(&sent->kind);
    ASSERT_TRUE(failed) << text;
    // Status equality covers both kind and reason, so the text must match exactly.
    EXPECT_EQ(failed->snapshot.status, TransferStatus::failed(text)) << failed->snapshot.status.reason;
  }
  EXPECT_TRUE(fs::is_empty(d.root / "dest"));
}

TEST(NodeTransfer, SendingTheSameSelectionTwiceWhileUnfinishedGivesOneTransfer) {
  Dirs d;
  std::ofstream(d.root / "src" / "a.txt") << "a";
  auto sender = start_node(OfferDecision::accept(d.root / "unused"));
  // A fresh key with no addresses: no node has this key and no address is given, so the transfer
  // stays unfinished while it is sent twice.
  net::PeerAddr nowhere{net::SecretKey::generate().public_key(), {}};
  auto first = rt().block_on(sender.node->send(nowhere, {d.root / "src" / "a.txt"}));
  auto second = rt().block_on(sender.node->send(nowhere, {d.root / "src" / "a.txt"}));
  ASSERT_TRUE(first.ok() && second.ok());
  // Both sends derive the id from the same three inputs; the second hits the existing registry
  // entry and starts nothing.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(registry_list(sender.node->state()->transfers).size(), 1u);
  // An empty selection fails during planning, before any id is derived or registered, so the
  // registry still holds one transfer.
  EXPECT_EQ(rt().block_on(sender.node->send(nowhere, {})).error().message(), "nothing to send");
  // Cancelling ends the one unfinished transfer, and its failure with cancelled status is the
  // sender's only final event.
  registry_cancel(sender.node->state()->transfers, *first);
  auto ended = final_event(sender.events);
  ASSERT_TRUE(ended);
  EXPECT_EQ(std::get<Event::TransferFailed>(ended->kind).snapshot.status, TransferStatus::cancelled());
}

namespace {

// Offers one manifest to a node from a bare endpoint and returns the receiver's first reply.
base::Result<ReceiverReply> first_reply_to(const Node& receiver, Offer offer, bool fix_id) {
  // A bare endpoint with a fresh key and default transport dials the receiver on the protocol
  // label. It writes the offer as one frame on a new bidirectional stream and reads exactly one
  // reply. Later replies, such as an answer after Pending, are never read.
  return rt().block_on([&]() -> base::Task<base::Result<ReceiverReply>> {
    auto key = net::SecretKey::generate();
    net::EndpointOptions eo{key, {}, {}, std::nullopt};
    auto ex = co_await base::asio::this_coro::executor;
    TARVO_CO_TRY(ep, net::Endpoint::bind(ex, std::move(eo)));
    // With fix_id the offer carries the id a real sender would derive from this endpoint's key,
    // the receiver's id and the manifest. Without it the offer keeps the id it was built with,
    // here an empty one.
    if (fix_id)
      offer.transfer_id = derive_transfer_id(key.public_key(), receiver.endpoint().id(),
                                             encode_manifest(offer.manifest));
    auto dialling = ep.dial(loopback_addr(receiver), std::string(kProtocolLabel));
    TARVO_CO_TRY(conn, co_await std::move(dialling));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    SenderMessage message(std::move(offer));
    TARVO_CO_CHECK(co_await write_frame(control.first, message));
    auto reply = co_await read_frame<ReceiverReply>(control.second);
    conn.close(kCloseCancelled.code, kCloseCancelled.reason);
    co_await ep.close();
    co_return reply;
  }());
}

}  // namespace

// Offers that break a rule get a Decline with the broken rule as its reason, before the handler is
// consulted; valid offers depend on version. A version 2 offer first hears Pending, while a
// version 1 offer hears the handler's decline directly.
TEST(NodeTransfer, HostileOrOddOffersAreDeclinedBeforeAnyoneIsAsked) {
  Dirs d;
  auto receiver = start_node(OfferDecision::decline({DeclineReason::Kind::declined, {}}));
  // A valid manifest: one file "a" of 1 byte whose size matches the total of 1.
  Manifest ok{"a", {{"a", 1, {}}}, {}, 1};
  struct Case {
    const char* name;
    Offer offer;
    bool fix_id;
    ReceiverReply expected;
  } cases[] = {
      {"escaping path", {2, {}, {"x", {{"../x", 1, {}}}, {}, 1}, {}}, true,
       Decline{DeclineReason::other("unsafe path in manifest: ../x")}},
      {"wrong total", {2, {}, {"a", {{"a", 1, {}}}, {}, 7}, {}}, true,
       Decline{DeclineReason::other("manifest total of 7 bytes does not match its files (1 bytes)")}},
      {"repeated path", {2, {}, {"2 items", {{"a", 1, {}}, {"a", 1, {}}}, {}, 2}, {}}, true,
       Decline{DeclineReason::other("duplicate path in manifest: a")}},
      {"foreign transfer id", {2, {}, ok, {}}, false,
       Decline{DeclineReason::other("transfer id does not match the offer")}},
      {"version 3", {3, {}, ok, {}}, true, Decline{DeclineReason::other("unsupported protocol version 3")}},
      {"version 0", {0, {}, ok, {}}, true, Decline{DeclineReason::other("unsupported protocol version 0")}},
      {"version 2 hears it is pending", {2, {}, ok, {}}, true, Pending{}},
      {"version 1 gets the answer alone", {1, {}, ok, {}}, true, Decline{{DeclineReason::Kind::declined, {}}}},
  };
  for (auto& c : cases) {
    // Each case dials over its own new endpoint and connection.
    auto reply = first_reply_to(*receiver.node, c.offer, c.fix_id);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().chain();
    EXPECT_EQ(*reply, c.expected) << c.name;
  }
  // After all eight offers the receiver's registry holds no transfer.
  EXPECT_TRUE(registry_list(receiver.node->state()->transfers).empty());
}

namespace {

// What a hand-written sender of protocol version 1 hears along a whole conversation.
struct Version1Replies {
  // The first reply to the offer, the verdict on file 0, and the reply to Done.
  ReceiverReply first;
  FileVerdict verdict;
  ReceiverReply done_ack;
};

base::Result<Version1Replies> send_as_version_1(const Node& receiver, const Manifest& manifest,
                                                const std::vector<std::uint8_t>& content) {
  // Speaks version 1 by hand on one connection. The offer goes out with the correctly derived id
  // and its first reply is read. File 0 then goes out on a second stream as a header, the raw
  // content, the content's BLAKE3 digest and the end of the stream, and its verdict is read. Last,
  // Done goes out on the control stream and the reply to it is read.
  return rt().block_on([&]() -> base::Task<base::Result<Version1Replies>> {
    auto key = net::SecretKey::generate();
    net::EndpointOptions eo{key, {}, {}, std::nullopt};
    auto ex = co_await base::asio::this_coro::executor;
    TARVO_CO_TRY(ep, net::Endpoint::bind(ex, std::move(eo)));
    const auto id =
        derive_transfer_id(key.public_key(), receiver.endpoint().id(), encode_manifest(manifest));
    auto dialling = ep.dial(loopback_addr(receiver), std::string(kProtocolLabel));
    TARVO_CO_TRY(conn, co_await std::move(dialling));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    SenderMessage offer(Offer{1, id, manifest, std::nullopt});
    TARVO_CO_CHECK(co_await write_frame(control.first, offer));
    TARVO_CO_TRY(first, co_await read_frame<ReceiverReply>(control.second));

    TARVO_CO_TRY(file, co_await conn.open_bi());
    // The header carries the transfer id with both remaining fields zero, and is followed directly
    // by the file's bytes on the same stream.
    const FileHeader header{id, 0, 0};
    TARVO_CO_CHECK(co_await write_frame(file.first, header));
    TARVO_CO_CHECK(co_await file.first.write_all(content));
    Blake3Hasher hasher;
    hasher.update(content);
    const Digest digest = hasher.finalize();
    TARVO_CO_CHECK(co_await file.first.write_all(digest));
    // Finishing the send half marks the end of the file data and digest, after which the receiver
    // sends its verdict.
    TARVO_CO_CHECK(co_await file.first.finish());
    TARVO_CO_TRY(verdict, co_await read_frame<FileVerdict>(file.second));

    SenderMessage done(Done{});
    TARVO_CO_CHECK(co_await write_frame(control.first, done));
    TARVO_CO_TRY(ack, co_await read_frame<ReceiverReply>(control.second));
    conn.close(kCloseDone.code, kCloseDone.reason);
    co_await ep.close();
    co_return Version1Replies{std::move(first), verdict, std::move(ack)};
  }());
}

}  // namespace

// A version 1 sender gets Accept as its first reply, with no Pending before it. Its file is
// verified, the Done is acknowledged, and the file is stored with its manifest mtime.
TEST(NodeTransfer, AVersion1SenderIsAnsweredWithoutPendingAndCompletes) {
  Dirs d;
  auto receiver = start_node(OfferDecision::accept(d.root / "dest"));
  // More than one 256 KiB piece and not a multiple of it.
  std::vector<std::uint8_t> content(600'001);
  // For example byte 0 is 7 and byte 9 is 9*31+7 = 286, stored as 30.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::uint64_t mtime = 1'700'000'000;
  const Manifest manifest{"old.bin", {{"old.bin", content.size(), mtime}}, {}, content.size()};

  auto replies = send_as_version_1(*receiver.node, manifest, content);
  ASSERT_TRUE(replies.ok()) << replies.error().chain();
  EXPECT_EQ(replies->first, ReceiverReply(Accept{{{0, 0, false}}}));
  EXPECT_EQ(replies->verdict, (FileVerdict{0, true}));
  EXPECT_EQ(replies->done_ack, ReceiverReply(DoneAck{true, {}}));

  auto received = final_event(receiver.events);
  ASSERT_TRUE(received);
  ASSERT_TRUE(std::holds_alternative<Event::TransferCompleted>(received->kind))
      << event_to_json(*received).dump();
  const auto stored = d.root / "dest" / "old.bin";
  EXPECT_EQ(tree_of(d.root / "dest"),
            (std::map<std::string, std::string>{{"old.bin", std::string(content.begin(), content.end())}}));
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // The stored file's modification time, in seconds, equals the manifest's.
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_mtime), mtime);
  EXPECT_FALSE(fs::exists(d.root / "dest" / ".tarvo-partial"));
}

namespace {

// Waits until the transfer with this direction shows the state in a progress event.
bool saw_state(EventReceiver& events, const std::string& state, std::chrono::seconds limit = 30s) {
  // Turns each event into JSON and returns true on the first whose status.state equals `state`; it
  // returns false when `limit` passes or the channel closes. It does not filter by transfer or
  // direction.
  return rt().block_on([&]() -> base::Task<bool> {
    for (;;) {
      auto next = co_await base::race(events.recv(), base::sleep(limit));
      if (next.index() == 1 || !std::get<0>(next)) co_return false;
      auto j = event_to_json(*std::get<0>(next));
      if (j.contains("status") && j["status"]["state"] == state) co_return true;
    }
  }());
}

// Waits until the transfer has moved some bytes, so that a cancel lands in the middle of a file,
// while pieces are being read, written and hashed.
bool moved_bytes(TransferRegistry& registry, std::uint64_t at_least) {
  // Polls every millisecond, up to 10,000 times, and looks only at the first listed transfer. 32u
  // << 20 means 32 MiB.
  for (int i = 0; i < 10'000; ++i) {
    auto list = registry_list(registry);
    if (!list.empty() && list.front().bytes_done >= at_least) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void big_file(const fs::path& p, std::size_t size) {
  // The 1 MiB block is written repeatedly and the last write is trimmed to what is left: 3u << 20
  // gives three full blocks, and a size of 1.5 MiB would give one block and a half.
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  std::ofstream f(p, std::ios::binary);
  for (std::size_t done = 0; done < size; done += block.size())
    f.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
}

}  // namespace

// A cancel on either side ends both at once, each saying who cancelled, and the receiver keeps
// the files it verified and nothing cut off. The receiver does not wait for a close that comes
// after the streams break: the sender's cancel must reach it first, however slow the sender is
// to let go of its streams.
TEST(NodeTransfer, ACancelOnEitherSideEndsBothAndLeavesNoCutOffFile) {
  // Each pass uses new folders and new nodes, so the two cancellers do not share state.
  for (const bool by_sender : {true, false}) {
    SCOPED_TRACE(by_sender ? "the sender cancels" : "the receiver cancels");
    Dirs d;
    std::ofstream(d.root / "src" / "a.txt") << "first";
    // 512 MiB keeps the transfer in the middle of z.bin when the cancel lands after 32 MiB.
    big_file(d.root / "src" / "z.bin", 512u << 20);
    auto receiver = start_node(OfferDecision::accept(d.root / "dest"), 50ms,
                               [](NodeOptions& o) { o.timings.sender_close_grace = {}; });
    auto sender = start_node(OfferDecision::accept(d.root / "unused"));
    auto id = rt().block_on(sender.node->send(loopback_addr(*receiver.node), {d.root / "src"}));
    ASSERT_TRUE(id.ok());
    // The bytes are counted on the receiver, so the cancel lands after data has arrived there.
    ASSERT_TRUE(moved_bytes(receiver.node->state()->transfers, 32u << 20));
    auto& canceller = by_sender ? sender : receiver;
    registry_cancel(canceller.node->state()->transfers, *id);
    auto sent = final_event(sender.events);
    auto received = final_event(receiver.events);
    ASSERT_TRUE(sent && received);
    auto* send_end = std::get_if<Event::TransferFailed>(&sent->kind);
    auto* receive_end = std::get_if<Event::TransferFailed>(&received->kind);
    ASSERT_TRUE(send_end && receive_end) << event_to_json(*sent).dump() << event_to_json(*received).dump();
    // The side that cancelled shows plain cancelled, and the other side names who cancelled.
    EXPECT_EQ(send_end->snapshot.status,
              by_sender ? TransferStatus::cancelled() : TransferStatus::cancelled("cancelled by the receiver"));
    EXPECT_EQ(receive_end->snapshot.status,
              by_sender ? TransferStatus::cancelled("cancelled by the sender") : TransferStatus::cancelled());
    // a.txt arrived whole; z.bin, cut off by the cancel, is absent rather than partial. The
    // selected folder src arrives as "src/".
    EXPECT_EQ(tree_of(d.root / "dest"), (std::map<std::string, std::string>{{"src/", ""}, {"src/a.txt", "first"}}));
    EXPECT_FALSE(fs::exists(d.root / "dest" / ".tarvo-partial"));
  }
}

namespace {

// Waits for the first progress event that `match` accepts.
bool saw_progress(EventReceiver& events,
                  const std::function<bool(const TransferSnapshot&)>& match) {
  // Events that are not progress, or whose snapshot `match` rejects, are skipped; it gives up
  // after 30 s or when the channel closes.
  return rt().block_on([&]() -> base::Task<bool> {
    for (;;) {
      auto next = co_await base::race(events.recv(), base::sleep(30s));
      if (next.index() == 1 || !std::get<0>(next)) co_return false;
      if (auto* p = std::get_if<Event::TransferProgress>(&std::get<0>(next)->kind);
          p && match(p->snapshot))
        co_return true;
    }
  }());
}

}  // namespace

// A receiver that stops answering, as one whose program was killed: the connection stays open
// (until an idle time-out of an hour here). The sender soon says that it waits for the receiver,
// shows no speed, and goes on once the receiver answers again; a cancel meanwhile ends it at once.
TEST(NodeTransfer, ASendToAReceiverThatStopsAnsweringSaysItWaitsAndCancelsAtOnce) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while waiting" : "the receiver answers again");
    Dirs d;
    big_file(d.root / "src" / "big.bin", 96u << 20);
    // An hour of idle time-out keeps the connection alive through the blackout, and a 300 ms send
    // stall makes the sender report waiting soon.
    auto patient = [](NodeOptions& o) {
      o.idle_timeout = 1h;
      o.timings.send_stall = 300ms;
    };
    auto receiver = start_node(OfferDecision::accept(d.root / "dest"), 50ms, patient);
    auto sender = start_node(OfferDecision::accept(d.root / "unused"), 50ms, patient);
    // The forwarder relays UDP to the receiver's first loopback address. set_passing(false) drops
    // traffic without closing anything, like a receiver that stopped answering, and the sender
    // dials only through the forwarder.
    net::testing::UdpForwarder path(loopback_addr(*receiver.node).ip_addrs().front());
    path.set_passing(true);
    net::PeerAddr through{receiver.node->endpoint().id(), {path.addr()}};
    auto id = rt().block_on(sender.node->send(through, {d.root / "src" / "big.bin"}));
    ASSERT_TRUE(id.ok());
    // 8 MiB must have moved before the path is cut, so the stall happens mid-file.
    ASSERT_TRUE(moved_bytes(sender.node->state()->transfers, 8u << 20));
    path.set_passing(false);

    // The stalled sender must report waiting_for_peer with this reason and a speed of 0.
    ASSERT_TRUE(saw_progress(sender.events, [](const TransferSnapshot& s) {
      return s.status == TransferStatus::waiting_for_peer("waiting for the receiver") &&
             s.speed_bps == 0;
    }));
    if (cancel) {
      registry_cancel(sender.node->state()->transfers, *id);
      auto sent = final_event(sender.events);
      ASSERT_TRUE(sent);
      EXPECT_EQ(std::get<Event::TransferFailed>(sent->kind).snapshot.status,
                TransferStatus::cancelled());
      // The nodes and the forwarder are destroyed when this iteration ends.
      continue;
    }
    // Opening the path again lets the same connection carry on, and both ends complete with
    // identical trees.
    path.set_passing(true);
    auto sent = final_event(sender.events);
    ASSERT_TRUE(sent && std::holds_alternative<Event::TransferCompleted>(sent->kind))
        << event_to_json(*sent).dump();
    auto received = final_event(receiver.events);
    ASSERT_TRUE(received && std::holds_alternative<Event::TransferCompleted>(received->kind));
    EXPECT_EQ(tree_of(d.root / "src"), tree_of(d.root / "dest"));
  }
}

TEST(NodeTransfer, AReceiverGivesUpOnASenderThatDoesNotComeBack) {
  Dirs d;
  big_file(d.root / "src" / "big.bin", 512u << 20);
  auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
  NodeOptions options;
  options.secret_key = net::SecretKey::generate();
  options.mdns = false;
  // The receiver waits 300 ms for a sender that has gone before failing the receive.
  options.timings.sender_return = 300ms;
  auto receiver_node =
      rt().block_on(Node::start(options, std::make_shared<FixedAnswer>(OfferDecision::accept(d.root / "dest")), tx));
  ASSERT_TRUE(receiver_node.ok());
  TestNode receiver{std::move(*receiver_node), std::move(rx)};
  auto sender = start_node(OfferDecision::accept(d.root / "unused"));
  auto id = rt().block_on(sender.node->send(loopback_addr(*receiver.node), {d.root / "src" / "big.bin"}));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(moved_bytes(sender.node->state()->transfers, 32u << 20));
  // The sender goes away without a word about the transfer.
  rt().block_on(sender.node->shutdown());
  // Emptied so that TestNode's destructor does not shut the node down a second time.
  sender.node.reset();
  // The receiver first reports waiting_for_peer and only then fails, after the sender_return wait.
  ASSERT_TRUE(saw_state(receiver.events, "waiting_for_peer"));
  auto received = final_event(receiver.events);
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<Event::TransferFailed>(received->kind).snapshot.status,
            TransferStatus::failed("sender did not come back"));
  // The receive has ended for good: nothing of it is left unfinished, and nothing looks finished.
  EXPECT_TRUE(fs::is_empty(d.root / "dest"));
}

TEST(NodeTransfer, ACorruptedResumePrefixFailsVerificationOnceAndIsSentAgain) {
  Dirs d;
  const auto source = d.root / "src" / "big.bin";
  big_file(source, 3u << 20);
  auto receiver = start_node(OfferDecision::accept(d.root / "dest"));
  auto sender = start_node(OfferDecision::accept(d.root / "unused"));

  // What an earlier, interrupted receive left behind: a part with one bad byte, and its record.
  const std::vector<fs::path> chosen{source};
  // Built the same way Node::send builds it, so this id equals the one the sender derives; this is
  // checked at the send below.
  auto plan = build_send_plan(chosen);
  ASSERT_TRUE(plan.ok());
  auto id = derive_transfer_id(sender.node->endpoint().id(), receiver.node->endpoint().id(),
                               encode_manifest(plan->manifest));
  {
    std::ifstream in(source, std::ios::binary);
    std::string prefix(1u << 20, '\0');
    in.read(prefix.data(), static_cast<std::streamsize>(prefix.size()));
    // XOR with 0x5a always changes a byte, so the part differs from the source at offset 4321,
    // inside its first MiB.
    prefix[4321] ^= 0x5a;
    ASSERT_TRUE(
        store_sidecar(sidecar_path_for(d.root / "dest", id), Sidecar{{}, {}, 1, {}, {}}).ok());
    // The part of file 0 holds the first 1 MiB of the 3 MiB source, one byte of it bad.
    std::ofstream(d.root / "dest" / kPartialDir / part_name(transfer_id_hex(id), 0),
                  std::ios::binary)
        << prefix;
  }

  auto sent_id = rt().block_on(sender.node->send(loopback_addr(*receiver.node), chosen));
  ASSERT_TRUE(sent_id.ok());
  EXPECT_EQ(*sent_id, id);
  auto sent = final_event(sender.events);
  ASSERT_TRUE(sent && std::holds_alternative<Event::TransferCompleted>(sent->kind)) << event_to_json(*sent).dump();
  auto received = final_event(receiver.events);
  ASSERT_TRUE(received && std::holds_alternative<Event::TransferCompleted>(received->kind));
  // dest ends identical to src, so the bad prefix did not survive into the stored file.
  EXPECT_EQ(tree_of(d.root / "src"), tree_of(d.root / "dest"));
}

TEST(NodeTransfer, ShutdownReturnsOnceTheNodesTasksHaveEnded) {
  Dirs d;
  big_file(d.root / "src" / "big.bin", 512u << 20);
  std::ofstream(d.root / "src" / "small.txt") << "to nobody";
  auto receiver = start_node(OfferDecision::accept(d.root / "dest"));
  // The sender's back-off is an hour, so a transfer whose dial fails waits far longer than the
  // shutdown may take.
  auto sender = start_node(OfferDecision::accept(d.root / "unused"), 1h);

  // One transfer in the middle of a file, one in a back-off that would last an hour.
  auto live = rt().block_on(sender.node->send(loopback_addr(*receiver.node), {d.root / "src" / "big.bin"}));
  ASSERT_TRUE(live.ok());
  // A fresh key at a fixed loopback port; no node holds this key, so the dial cannot reach it and
  // the transfer goes into back-off.
  net::PeerAddr nobody{net::SecretKey::generate().public_key(),
                       {net::IpAddr(boost::asio::ip::make_address("127.0.0.1"), 9)}};
  auto waiting = rt().block_on(sender.node->send(nobody, {d.root / "src" / "small.txt"}));
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE(moved_bytes(receiver.node->state()->transfers, 32u << 20));

  // Races shutdown against 30 s; index 0 means shutdown returned first, which requires the
  // hour-long back-off and the live send to end.
  auto ended = rt().block_on([&]() -> base::Task<bool> {
    auto r = co_await base::race(sender.node->shutdown(), base::sleep(30s));
    co_return r.index() == 0;
  }());
  ASSERT_TRUE(ended);
  // Once shutdown has returned, nothing remains in the sender's task set.
  EXPECT_TRUE(sender.node->state()->tasks->empty());
  // The receiver saw the connection go and waits for the sender to come back.
  EXPECT_TRUE(saw_state(receiver.events, "waiting_for_peer"));
}

namespace {

// The final events a node has sent so far, without waiting.
std::vector<Event> final_events_so_far(EventReceiver& events) {
  // Drains with try_recv until nothing is queued; non-final events are discarded along the way.
  std::vector<Event> out;
  while (auto e = events.try_recv())
    if (std::holds_alternative<Event::TransferCompleted>(e->kind) || std::holds_alternative<Event::TransferFailed>(e->kind))
      out.push_back(std::move(*e));
  return out;
}

}  // namespace

// A receiver that cannot make its folder fails and says why and what to do; the sender ends with
// that reason instead of trying again, and when it offers the same transfer anew it is refused
// with the failure, which the receiver says again.
TEST(NodeTransfer, AReceiverThatCannotMakeItsFolderFailsOnceAndTheSenderEnds) {
  Dirs d;
  // A file stands where dest's parent folder should be, so making dest fails with "Not a
  // directory".
  std::ofstream(d.root / "in-the-way") << "a file where the folder's parent should be";
  const auto dest = d.root / "in-the-way" / "dest";
  std::ofstream(d.root / "src" / "a.txt") << "a";
  auto receiver = start_node(OfferDecision::accept(dest));
  auto sender = start_node(OfferDecision::accept(d.root / "unused"));
  const std::vector<fs::path> chosen{d.root / "src" / "a.txt"};
  ASSERT_TRUE(rt().block_on(sender.node->send(loopback_addr(*receiver.node), chosen)).ok());
  auto sent = final_event(sender.events);
  auto received = final_event(receiver.events);
  ASSERT_TRUE(sent && received);
  // The sender hears the receiver's own wording; the receiver's status instead names its folder
  // and tells its own user to choose another.
  const std::string told =
      "the receiver cannot write to its folder: Not a directory. Ask them to choose another folder "
      "in Settings.";
  const auto failed_here = TransferStatus::failed(fmt::format(
      "cannot write to {}: Not a directory. Choose another folder in Settings.", dest.string()));
  EXPECT_EQ(std::get<Event::TransferFailed>(sent->kind).snapshot.status,
            TransferStatus::failed(told));
  EXPECT_EQ(std::get<Event::TransferFailed>(received->kind).snapshot.status, failed_here);

  // Sending the same selection again gives the same id. The receiver refuses it with the stored
  // failure and reports its failure again.
  ASSERT_TRUE(rt().block_on(sender.node->send(loopback_addr(*receiver.node), chosen)).ok());
  auto again = final_event(sender.events);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Event::TransferFailed>(again->kind).snapshot.status,
            TransferStatus::failed("peer rejected the transfer: " + told));
  auto received_again = final_event(receiver.events);
  ASSERT_TRUE(received_again);
  EXPECT_EQ(std::get<Event::TransferFailed>(received_again->kind).snapshot.status, failed_here);
  // No further final event is queued on the receiver, so each offer produced exactly one.
  EXPECT_TRUE(final_events_so_far(receiver.events).empty());
  // Both offers share one registry entry, since their ids are equal.
  EXPECT_EQ(registry_list(receiver.node->state()->transfers).size(), 1u);
}

// Every file verified but the DoneAck not heard: the receive is complete once, and the sender
// that offers the transfer again is told that everything is there, without a second receive.
TEST(NodeTransfer, AVerifiedTransferWhoseDoneAckIsLostCompletesOnce) {
  Dirs d;
  auto receiver = start_node(OfferDecision::accept(d.root / "dest"));
  const std::string content(1000, 'c');
  const Manifest manifest{"a.bin", {{"a.bin", content.size(), {}}}, {}, content.size()};
  auto replies = rt().block_on([&]() -> base::Task<base::Result<std::vector<ReceiverReply>>> {
    std::vector<ReceiverReply> heard;
    auto key = net::SecretKey::generate();
    net::EndpointOptions eo{key, {}, {}, std::nullopt};
    auto ex = co_await base::asio::this_coro::executor;
    TARVO_CO_TRY(ep, net::Endpoint::bind(ex, std::move(eo)));
    const auto id = derive_transfer_id(key.public_key(), receiver.node->endpoint().id(), encode_manifest(manifest));
    const auto to = loopback_addr(*receiver.node);
    const std::string label(kProtocolLabel);
    const SenderMessage done(Done{});
    // Offers at the current protocol version and reads past any Pending replies until the first
    // other reply.
    auto offer = [&](net::BiStream& control) -> base::Task<base::Result<ReceiverReply>> {
      SenderMessage message(Offer{kProtocolVersion, id, manifest, std::nullopt});
      TARVO_CO_CHECK(co_await write_frame(control.first, message));
      for (;;) {
        TARVO_CO_TRY(reply, co_await read_frame<ReceiverReply>(control.second));
        if (!std::holds_alternative<Pending>(reply)) co_return reply;
      }
    };
    {
      auto dialling = ep.dial(to, label);
      TARVO_CO_TRY(conn, co_await std::move(dialling));
      TARVO_CO_TRY(control, co_await conn.open_bi());
      TARVO_CO_TRY(accepted, co_await offer(control));
      heard.push_back(std::move(accepted));
      TARVO_CO_TRY(file, co_await conn.open_bi());
      TARVO_CO_CHECK(co_await write_frame(file.first, FileHeader{id, 0, 0}));
      // The content's bytes are written as-is, then their BLAKE3 digest, the same framing the
      // version 1 sender uses.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
      TARVO_CO_CHECK(co_await file.first.write_all({bytes, content.size()}));
      Blake3Hasher hasher;
      hasher.update({bytes, content.size()});
      const Digest digest = hasher.finalize();
      TARVO_CO_CHECK(co_await file.first.write_all(digest));
      TARVO_CO_CHECK(co_await file.first.finish());
      TARVO_CO_CHECK(co_await read_frame<FileVerdict>(file.second));
      // The DoneAck finds no one to hear it, and the connection is given up.
      control.second.stop(0);
      TARVO_CO_CHECK(co_await write_frame(control.first, done));
      // Polls every 5 ms until the receiver's first transfer shows completed, so the second
      // connection starts only after completion.
      while (registry_list(receiver.node->state()->transfers).front().status.kind != TransferStatus::Kind::completed)
        co_await base::sleep(5ms);
      conn.close(kCloseRetry.code, kCloseRetry.reason);
    }
    // A second connection from the same endpoint offers the same id. It sends Done straight after
    // the Accept, without any file stream.
    auto dialling = ep.dial(to, label);
    TARVO_CO_TRY(conn, co_await std::move(dialling));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    TARVO_CO_TRY(accepted, co_await offer(control));
    heard.push_back(std::move(accepted));
    TARVO_CO_CHECK(co_await write_frame(control.first, done));
    TARVO_CO_TRY(ack, co_await read_frame<ReceiverReply>(control.second));
    heard.push_back(std::move(ack));
    conn.close(kCloseDone.code, kCloseDone.reason);
    co_await ep.close();
    co_return heard;
  }());
  ASSERT_TRUE(replies.ok()) << replies.error().chain();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0], ReceiverReply(Accept{{{0, 0, false}}}));
  // Unlike the first Accept, this entry for file 0 carries the full 1000 bytes and true, which is
  // how the receiver says the file is already there.
  EXPECT_EQ((*replies)[1], ReceiverReply(Accept{{{0, content.size(), true}}}));
  EXPECT_EQ((*replies)[2], ReceiverReply(DoneAck{true, {}}));
  // Exactly one final event was queued, and it is a completion: the receive completed once.
  auto ended = final_events_so_far(receiver.events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Event::TransferCompleted>(ended[0].kind)) << event_to_json(ended[0]).dump();
  EXPECT_EQ(tree_of(d.root / "dest"), (std::map<std::string, std::string>{{"a.bin", content}}));
}

namespace {

// What a receive left when its node last ran: its record (with the top-level folders it made) and
// the part of its first file, holding `part`.
void leave_receive(const fs::path& dest, const TransferId& id, std::uint32_t files,
                   const std::string& part, std::map<std::string, FileIdentity> made = {}) {
  // The record gives the transfer `files` files and, when `made` is given, the folders it made by
  // name and identity; part 0 holds `part`.
  ASSERT_TRUE(
      store_sidecar(sidecar_path_for(dest, id), Sidecar{{}, {}, files, std::move(made), {}}).ok());
  std::ofstream(dest / kPartialDir / part_name(transfer_id_hex(id), 0), std::ios::binary) << part;
}

}  // namespace

// After a restart nothing runs for what the node received before: each record found in its folder
// waits for its sender like an interrupted receive. One whose sender comes back resumes from its
// part; one whose sender does not is discarded after the wait, with the empty folder it made.
TEST(NodeTransfer, RecordsLeftWhenTheNodeLastRanWaitForTheirSenders) {
  Dirs d;
  const auto dest = d.root / "dest";
  // Fixed keys let the ids be derived before any node runs and let the sender come back under the
  // same key.
  const auto receiver_key = net::SecretKey::generate(), sender_key = net::SecretKey::generate();
  const std::string content(5000, 'r');
  const Manifest back{"back.bin", {{"back.bin", content.size(), {}}}, {}, content.size()};
  const Manifest gone{"gone", {{"gone/a", 10, {}}}, {}, 10};
  const auto back_id =
      derive_transfer_id(sender_key.public_key(), receiver_key.public_key(), encode_manifest(back));
  const auto gone_id =
      derive_transfer_id(sender_key.public_key(), receiver_key.public_key(), encode_manifest(gone));
  // back has 3000 of its 5000 bytes in its part.
  leave_receive(dest, back_id, 1, content.substr(0, 3000));
  fs::create_directory(dest / "gone");
  // The identity of the folder is stored with the record, so the node can tell it is the folder
  // that receive made.
  auto gone_folder = File::open_read(dest / "gone");
  ASSERT_TRUE(gone_folder.ok());
  leave_receive(dest, gone_id, 1, "cut off", {{"gone", gone_folder->facts()->identity}});

  auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
  NodeOptions options;
  options.secret_key = receiver_key;
  options.mdns = false;
  options.timings.sender_return = 1s;
  // Start looks for leftover records only in these folders.
  options.receive_folders = {dest};
  auto started = rt().block_on(
      Node::start(options, std::make_shared<FixedAnswer>(OfferDecision::accept(dest)), tx));
  ASSERT_TRUE(started.ok()) << started.error().chain();
  TestNode receiver{std::move(*started), std::move(rx)};

  auto outcome = rt().block_on([&]() -> base::Task<base::Result<std::pair<ReceiverReply, bool>>> {
    net::EndpointOptions eo{sender_key, {}, {}, std::nullopt};
    auto ex = co_await base::asio::this_coro::executor;
    TARVO_CO_TRY(ep, net::Endpoint::bind(ex, std::move(eo)));
    auto dialling = ep.dial(loopback_addr(*receiver.node), std::string(kProtocolLabel));
    TARVO_CO_TRY(conn, co_await std::move(dialling));
    TARVO_CO_TRY(control, co_await conn.open_bi());
    SenderMessage message(Offer{kProtocolVersion, back_id, back, std::nullopt});
    TARVO_CO_CHECK(co_await write_frame(control.first, message));
    ReceiverReply reply = Pending{};
    // Reads past Pending until the handler's answer.
    while (std::holds_alternative<Pending>(reply)) {
      TARVO_CO_TRY(next, co_await read_frame<ReceiverReply>(control.second));
      reply = std::move(next);
    }
    // The other record's wait ends while this sender is still here.
    bool discarded = false;
    // Polls up to 3000 times at 5 ms, about 15 s, for gone's record file to vanish.
    for (int i = 0; i < 3000 && !discarded; ++i) {
      discarded = !fs::exists(sidecar_path_for(dest, gone_id));
      if (!discarded) co_await base::sleep(5ms);
    }
    // Checked while the connection is still open: the returning sender's part is kept even after
    // gone's record was discarded.
    const bool still_there =
        fs::exists(dest / kPartialDir / part_name(transfer_id_hex(back_id), 0));
    conn.close(kCloseCancelled.code, kCloseCancelled.reason);
    co_await ep.close();
    co_return std::pair{std::move(reply), discarded && still_there};
  }());
  ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
  // The Accept gives 3000 for file 0, so the receive resumes from the part that was left.
  EXPECT_EQ(outcome->first, ReceiverReply(Accept{{{0, 3000, false}}}));
  EXPECT_TRUE(outcome->second);
  // The discarded receive also removed the empty folder it had made.
  EXPECT_FALSE(fs::exists(dest / "gone"));
  EXPECT_FALSE(fs::exists(dest / kPartialDir / part_name(transfer_id_hex(gone_id), 0)));
}

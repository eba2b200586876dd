/*
 * Pins the exact JSON text and diagnostic text produced for transfer statuses, decline reasons,
 * snapshots and events. Each test builds values through the public factories or the shared sample
 * snapshot and compares the dump() output character for character, so key order, key spelling and
 * number formatting are all checked. The snapshot key string is built once and reused by the event
 * tests, which expect those keys to follow the event's type key inside one flat object.
 */
#include "tarvo/core/transfer/state/decline_reason_text.hpp"
#include "tarvo/core/transfer/state/event.hpp"
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"
#include "tarvo/core/transfer/state/transfer_status.hpp"

#include <gtest/gtest.h>

using namespace tarvo;
using namespace tarvo::core;

namespace {

// A 32-character id string that the snapshot stores as text and the JSON repeats unchanged.
const std::string kId = std::string(30, '0') + "ab";
// A 64-character peer string, carried into the snapshot and the JSON as plain text.
const std::string kPeer = std::string(64, 'c');

// Gives every snapshot field its own value so that each key in kSnapshotKeys can be told apart; a
// receive with a dest_dir, so dest_dir shows as a string rather than null.
TransferSnapshot sample_snapshot() {
  TransferSnapshot s;
  s.id = kId;
  s.direction = Direction::receive;
  s.peer = kPeer;
  s.root_name = "Photos";
  s.total_bytes = UINT64_MAX;  // u64 stays an integer all the way
  s.total_files = 3;
  s.bytes_done = 1000;
  s.files_done = 1;
  s.relayed_bytes = 400;
  s.path = PathKind::relay;
  s.speed_bps = 2000000;
  s.status = TransferStatus::waiting_for_peer("waiting for acceptance");
  s.started_at = 1700000000;
  s.dest_dir = "/home/me/Downloads";
  return s;
}

// The expected snapshot body in field order, without its braces, so the event test can splice it
// after a type key; total_bytes shows UINT64_MAX as the integer 18446744073709551615, not as a
// float or a string.
const std::string kSnapshotKeys =
    R"("id":")" + kId + R"(","direction":"receive","peer":")" + kPeer +
    R"(","root_name":"Photos","total_bytes":18446744073709551615,"total_files":3,)"
    R"("bytes_done":1000,"files_done":1,"relayed_bytes":400,"path":"relay","speed_bps":2000000,)"
    R"("status":{"state":"waiting_for_peer","reason":"waiting for acceptance"},)"
    R"("started_at":1700000000,"dest_dir":"/home/me/Downloads")";

}  // namespace

// Only statuses built with a reason get a reason key in JSON and a quoted argument in the text
// form; cancelled appears both with and without one, so whether a reason shows depends on the
// value, not on the state.
TEST(TransferStatusForms, JsonAndDiagnosticText) {
  struct Case {
    TransferStatus status;
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {TransferStatus::preparing(), R"({"state":"preparing"})", "Preparing"},
      {TransferStatus::connecting(), R"({"state":"connecting"})", "Connecting"},
      {TransferStatus::waiting_for_peer("waiting for acceptance"),
       R"({"state":"waiting_for_peer","reason":"waiting for acceptance"})",
       R"(WaitingForPeer("waiting for acceptance"))"},
      {TransferStatus::active(), R"({"state":"active"})", "Active"},
      {TransferStatus::completed(), R"({"state":"completed"})", "Completed"},
      {TransferStatus::failed("declined"), R"({"state":"failed","reason":"declined"})",
       R"(Failed("declined"))"},
      {TransferStatus::cancelled(), R"({"state":"cancelled"})", "Cancelled"},
      // Cancelled by the other side: the user sees who.
      {TransferStatus::cancelled("cancelled by the sender"),
       R"({"state":"cancelled","reason":"cancelled by the sender"})", R"(Cancelled("cancelled by the sender"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_to_json(c.status).dump(), c.json);
    EXPECT_EQ(status_text(c.status), c.text);
  }
  // Two failures with different reasons are two outcomes.
  EXPECT_NE(status_text(TransferStatus::failed("a")), status_text(TransferStatus::failed("b")));
}

// Four states are running and three are terminal; the registry's clear_finished test depends on
// the same split.
TEST(TransferStatusForms, OnlyCompletedFailedAndCancelledAreTerminal) {
  EXPECT_FALSE(TransferStatus::preparing().is_terminal());
  EXPECT_FALSE(TransferStatus::connecting().is_terminal());
  EXPECT_FALSE(TransferStatus::waiting_for_peer("x").is_terminal());
  EXPECT_FALSE(TransferStatus::active().is_terminal());
  EXPECT_TRUE(TransferStatus::completed().is_terminal());
  EXPECT_TRUE(TransferStatus::failed("x").is_terminal());
  EXPECT_TRUE(TransferStatus::cancelled().is_terminal());
}

// The five fixed kinds serialize as bare strings, while other becomes an object keyed other, and
// its display text is the free text itself.
TEST(DeclineReasonForms, DisplayTextAndJson) {
  using K = DeclineReason::Kind;
  struct Case {
    DeclineReason reason;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {{K::not_authorized, {}}, "not authorized", R"("not_authorized")"},
      {{K::quota_exceeded, {}}, "quota exceeded", R"("quota_exceeded")"},
      {{K::too_large, {}}, "transfer too large", R"("too_large")"},
      {{K::declined, {}}, "declined", R"("declined")"},
      {{K::busy, {}}, "peer busy", R"("busy")"},
      {DeclineReason::other("empty transfer"), "empty transfer", R"({"other":"empty transfer"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decline_reason_text(c.reason), c.text);
    EXPECT_EQ(decline_reason_to_json(c.reason).dump(), c.json);
  }
}

// For a send, dest_dir is reset: the key stays, as null and still last, rather than being dropped.
TEST(SnapshotJson, KeysInOrderWithNullDestForASend) {
  auto s = sample_snapshot();
  EXPECT_EQ(snapshot_to_json(s).dump(), "{" + kSnapshotKeys + "}");

  s.direction = Direction::send;
  s.dest_dir.reset();
  auto text = snapshot_to_json(s).dump();
  EXPECT_NE(text.find(R"("direction":"send")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("dest_dir":null})")) << text;
}

// Progress, completed and failed events all flatten the snapshot keys into the event object right
// after type, with no nesting under a key of their own.
TEST(EventJson, SnapshotKindsCarryTheSnapshotKeysAfterTheirType) {
  auto s = sample_snapshot();
  struct Case {
    Event event;
    std::string type;
  };
  const Case cases[] = {
      {Event{Event::TransferProgress{s}}, "transfer_progress"},
      {Event{Event::TransferCompleted{s}}, "transfer_completed"},
      {Event{Event::TransferFailed{s}}, "transfer_failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_to_json(c.event).dump(), R"({"type":")" + c.type + R"(",)" + kSnapshotKeys + "}");
}

TEST(EventJson, IncomingOfferAcceptedAndDeclined) {
  // Positional fields in the order the JSON lists them: id, peer, root_name, total_bytes 12,
  // total_files 1, accepted, then reject_reason.
  Event::IncomingOffer offer{kId, kPeer, "report.pdf", 12, 1, true, std::nullopt};
  const std::string head = R"({"type":"incoming_offer","id":")" + kId + R"(","peer":")" + kPeer +
                           R"(","root_name":"report.pdf","total_bytes":12,"total_files":1,)";
  // An accepted offer still emits reject_reason, as null.
  EXPECT_EQ(event_to_json(Event{offer}).dump(), head + R"("accepted":true,"reject_reason":null})");

  offer.accepted = false;
  offer.reject_reason = DeclineReason{DeclineReason::Kind::too_large, {}};
  EXPECT_EQ(event_to_json(Event{offer}).dump(),
            head + R"("accepted":false,"reject_reason":"too_large"})");
  // reject_reason uses the decline reason's own JSON form, so other nests as an object inside the
  // event.
  offer.reject_reason = DeclineReason::other("empty transfer");
  EXPECT_EQ(event_to_json(Event{offer}).dump(),
            head + R"("accepted":false,"reject_reason":{"other":"empty transfer"}})");
}

// Log events are flat: level and message sit beside type.
TEST(EventJson, LogAndAddrChanged) {
  EXPECT_EQ(event_to_json(Event{Event::Log{"debug", "connect attempt 1 failed: timed out"}}).dump(),
            R"({"type":"log","level":"debug","message":"connect attempt 1 failed: timed out"})");

  net::PeerAddr addr;
  // The expected id is taken from to_string, not written out, so the test does not depend on the
  // derived key's text.
  addr.id = net::SecretKey(net::SecretKey::Bytes{}).public_key();
  addr.addrs.insert(net::RelayUrl{"https://relay.example.org/"});
  // Relay and IP entries serialize as single-key objects with capitalized tags, the IP entry
  // joining address and port as one string; the expected array puts the relay first, so that is
  // the order addrs yields them.
  addr.addrs.insert(net::IpAddr(boost::asio::ip::make_address("192.168.1.20"), 4433));
  EXPECT_EQ(event_to_json(Event{Event::AddrChanged{addr}}).dump(),
            R"({"type":"addr_changed","addr":{"id":")" + addr.id.to_string() +
                R"(","addrs":[{"Relay":"https://relay.example.org/"},{"Ip":"192.168.1.20:4433"}]}})");
}

/*
 * Checks the multicast DNS wire codec and the record helpers built on it. The byte builders below
 * assemble packets by hand, so the decoder is fed inputs that the encoder would never produce,
 * including compression pointers, reserved label types and lying counts. Each malformed case is
 * matched on part of its error message, which keeps the cases from passing on some other failure.
 * The records tests pass messages through encode and decode before reading them, so they see
 * exactly what a receiver would get.
 */
#include "mdns/message.hpp"
#include "mdns/records.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace tarvo::net::mdns {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Builds a 12-byte header with id 0. Only the low byte of each count is written, so counts must
// stay below 256. The authority and additional counts are always 0. The default flags set the
// response and authoritative bits.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0x8400) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0,
          static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

Bytes operator+(const Bytes& a, const Bytes& b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  for (auto* part : {&a, &b})
    for (auto byte : *part) out.push_back(byte);
  return out;
}

// Builds a length byte followed by the text, with no check on length. This lets tests build labels
// the encoder would refuse.
Bytes label(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

// type, class IN, ttl 120, rdlength
Bytes record_tail(std::uint16_t type, std::uint16_t rdlength) {
  return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 120,
          static_cast<std::uint8_t>(rdlength >> 8), static_cast<std::uint8_t>(rdlength)};
}

// Covers all four sections, both address families, an SRV record and a record of another type kept
// as raw bytes. It also covers a ttl of 0, so equality after decoding proves that no field is
// dropped or rewritten.
TEST(MdnsMessageTest, RoundTripKeepsEveryField) {
  Message m;
  m.id = 7;
  m.flags = Message::kResponse | Message::kAuthoritative;
  m.questions.push_back({{"a", "local"}, kSrv, kClassIn, true});
  m.answers.push_back(make_record({"h", "local"}, 120, ip::make_address_v4("10.1.2.3")));
  m.answers.push_back(make_record({"h", "local"}, 0, ip::make_address_v6("fd00::5")));
  m.additionals.push_back(make_record({"s", "_x", "_udp", "local"}, 60, SrvData{1, 2, 4433, {"h", "local"}}));
  m.authorities.push_back(Record{{"t", "local"}, kTxt, kClassIn, false, 5, OtherData{{3, 'a', 'b', 'c'}}});
  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error().chain();
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, m);
}

TEST(MdnsMessageTest, NamesAreReadInLowerCaseThroughPointers) {
  // "Host.LOCAL" at offset 12, then an A record whose name is "x" followed by a pointer to it.
  Bytes p = header(0, 2) + label("Host") + label("LOCAL") + Bytes{0} + record_tail(kA, 4) + Bytes{10, 0, 0, 1} +
            label("x") + Bytes{0xC0, 12} + record_tail(kA, 4) + Bytes{10, 0, 0, 2};
  // The first name is stored at offset 12, right after the header. The second name is the label
  // "x" followed by a pointer to that offset, so it must decode to x.host.local, lower-cased like
  // the first.
  auto m = decode(p);
  ASSERT_TRUE(m) << m.error().chain();
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, (Name{"host", "local"}));
  EXPECT_EQ(m->answers[1].name, (Name{"x", "host", "local"}));
}

TEST(MdnsMessageTest, MalformedPacketsAreRefused) {
  const Bytes a_rec = label("h") + Bytes{0} + record_tail(kA, 4) + Bytes{1, 2, 3, 4};
  // Each label takes 64 bytes, 63 of text plus its length byte. Four of them give 256 bytes, and
  // the root byte makes 257.
  Bytes long_name;  // 4 labels of 63 bytes: 257 bytes on the wire
  for (int i = 0; i < 4; ++i) long_name = long_name + label(std::string(63, 'a'));
  // Questions whose names point back at the one before, and an answer whose labels through them
  // add up to more than 255 bytes.
  const Bytes type_class{0, 1, 0, 1};
  // Each question is a 64-byte label, then its end, then 4 bytes of type and class. The first ends
  // with a root byte and takes 69 bytes, so the next starts at 81 (12 + 69). The later ones end
  // with a 2-byte pointer and take 70 bytes, so the third starts at 151.
  Bytes chained = header(3, 1) + label(std::string(63, 'a')) + Bytes{0} + type_class;  // at 12
  chained = chained + label(std::string(63, 'b')) + Bytes{0xC0, 12} + type_class;     // at 81
  chained = chained + label(std::string(63, 'c')) + Bytes{0xC0, 81} + type_class;     // at 151
  const Bytes fits = chained + label("d") + Bytes{0xC0, 151} + record_tail(kA, 4) + Bytes{1, 2, 3, 4};
  // The "d" label adds 2 bytes to 64 + 64 + 64 + 1 from the chain, 195 in all. A 64-byte "d" label
  // gives 257, so that case fails on length alone, not on how pointers are followed.
  ASSERT_TRUE(decode(fits)) << decode(fits).error().chain();
  chained = chained + label(std::string(63, 'd')) + Bytes{0xC0, 151} + record_tail(kA, 4) + Bytes{1, 2, 3, 4};
  struct Case {
    const char* what;
    Bytes packet;
    const char* error;
  } cases[] = {
      {"empty", {}, "ends inside a field"},
      {"short header", Bytes{0, 0, 0x84, 0, 0}, "ends inside a field"},
      {"more answers counted than present", header(0, 2) + a_rec, "fewer entries"},
      {"huge question count", Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, "fewer entries"},
      {"label past the end", header(0, 1) + Bytes{10, 'a', 'b'}, "ends inside a label"},
      {"name without its end", header(0, 1) + label("a"), "ends inside a name"},
      {"label type 01", header(0, 1) + Bytes{0x41, 'a', 0} + record_tail(kA, 4) + Bytes{1, 2, 3, 4},
       "unknown label type"},
      {"label type 10", header(0, 1) + Bytes{0x81, 'a', 0} + record_tail(kA, 4) + Bytes{1, 2, 3, 4},
       "unknown label type"},
      {"pointer cut short", header(0, 1) + Bytes{0xC0}, "ends inside a name"},
      {"pointer to itself", header(0, 1) + Bytes{0xC0, 12} + record_tail(kA, 4) + Bytes{1, 2, 3, 4},
       "does not point back"},
      {"pointer forward", header(0, 1) + Bytes{0xC0, 14, 0} + record_tail(kA, 4) + Bytes{1, 2, 3, 4},
       "does not point back"},
      {"pointer loop through a label", header(0, 1) + label("a") + Bytes{0xC0, 12} + record_tail(kA, 4),
       "does not point back"},
      {"pointer past the end", header(0, 1) + Bytes{0xFF, 0xFF}, "does not point back"},
      {"name over 255 bytes", header(0, 1) + long_name + Bytes{0} + record_tail(kA, 4) + Bytes{1, 2, 3, 4},
       "longer than 255"},
      {"name over 255 bytes through pointers", chained, "longer than 255"},
      {"A data of 3 bytes", header(0, 1) + label("h") + Bytes{0} + record_tail(kA, 3) + Bytes{1, 2, 3},
       "wrong length"},
      {"AAAA data of 4 bytes", header(0, 1) + label("h") + Bytes{0} + record_tail(kAaaa, 4) + Bytes{1, 2, 3, 4},
       "wrong length"},
      {"record data past the end", header(0, 1) + label("h") + Bytes{0} + record_tail(kTxt, 9) + Bytes{1},
       "ends inside a field"},
      {"SRV target past its data", header(0, 1) + label("h") + Bytes{0} + record_tail(kSrv, 7) +
                                       Bytes{0, 0, 0, 0, 0, 80} + label("t") + Bytes{0},
       "SRV record data of the wrong length"},
      {"SRV data cut short", header(0, 1) + label("h") + Bytes{0} + record_tail(kSrv, 2) + Bytes{0, 0},
       "ends inside a field"},
      {"bytes after the last record", header(0, 1) + a_rec + Bytes{0}, "bytes after the last record"},
      {"larger than a message may be", header(0, 0) + Bytes(kMaxMessage, 0), "too large"},
  };
  // Only a substring of each error message is checked. The cases therefore pin the cause of each
  // failure without fixing its exact wording.
  for (const auto& c : cases) {
    auto m = decode(c.packet);
    ASSERT_FALSE(m) << c.what;
    EXPECT_THAT(m.error().message(), HasSubstr(c.error)) << c.what;
  }
}

TEST(MdnsMessageTest, EncodeRefusesNamesDnsCannotCarry) {
  // The three names are a 64-byte label, an empty label, and four 63-byte labels that take 257
  // bytes on the wire.
  const Name cases[] = {{std::string(64, 'a'), "local"}, {"", "local"},
                        {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd')}};
  for (const auto& name : cases) {
    Message m;
    m.questions.push_back({name, kA, kClassIn, false});
    // The size of the first label is streamed so that a failure shows which case broke.
    EXPECT_FALSE(encode(m)) << name.front().size();
  }
}

// Each call draws a new key, so two calls give different ids.
EndpointId some_id() { return SecretKey::generate().public_key(); }

Message round_trip(const Message& m) {
  auto bytes = encode(m);
  EXPECT_TRUE(bytes);
  auto back = decode(*bytes);
  EXPECT_TRUE(back);
  return *back;
}

// The presence records are carried in a response marked authoritative, and that message is sent
// through the codec.
Message announcement(const Presence& p, std::uint32_t ttl = kRecordTtl) {
  Message m;
  m.flags = Message::kResponse | Message::kAuthoritative;
  m.answers = presence_records("tarvo", p, ttl);
  return round_trip(m);
}

TEST(MdnsRecordsTest, IdLabelIsTheBase32FormThatFitsALabel) {
  const auto id = some_id();
  const auto label = id_label(id);
  // The label must fit within the 63-byte limit on DNS labels and must parse back to the same id.
  EXPECT_EQ(label.size(), 52u);
  EXPECT_EQ(EndpointId::parse(label).value(), id);
  EXPECT_EQ(instance_name("tarvo", id), (Name{label, "_tarvo", "_udp", "local"}));
}

TEST(MdnsRecordsTest, ServiceNameIsOneLabel) {
  EXPECT_TRUE(check_service("tarvo"));
  for (const char* bad : {"", "Tarvo", "a.b", "a b", "_x"}) EXPECT_FALSE(check_service(bad)) << bad;
  // The 63-byte service is refused because the service label gains a leading underscore in
  // instance_name, which would make it 64 bytes.
  EXPECT_FALSE(check_service(std::string(63, 'a')));
}

TEST(MdnsRecordsTest, AnnouncementGivesEachFamilyItsPort) {
  const auto id = some_id();
  const Presence p{id, 4000, 6000,
                   {ip::make_address("10.0.0.2"), ip::make_address("192.168.1.9"), ip::make_address("fd00::2")}};
  // IPv4 addresses take the first port (4000) and IPv6 addresses take the second (6000), whatever
  // order the addresses come in.
  const auto m = announcement(p);
  EXPECT_THAT(addresses_in(m, "tarvo", id),
              UnorderedElementsAre(IpAddr(ip::make_address("10.0.0.2"), 4000),
                                   IpAddr(ip::make_address("192.168.1.9"), 4000),
                                   IpAddr(ip::make_address("fd00::2"), 6000)));
}

TEST(MdnsRecordsTest, AnswersForAnotherIdOrServiceOrGoodbyesGiveNothing) {
  const auto id = some_id();
  const Presence p{id, 4000, 0, {ip::make_address("10.0.0.2")}};
  EXPECT_TRUE(addresses_in(announcement(p), "tarvo", some_id()).empty());
  EXPECT_TRUE(addresses_in(announcement(p), "other", id).empty());
  // Records with a ttl of 0 are goodbyes, so they give no addresses.
  EXPECT_TRUE(addresses_in(announcement(p, 0), "tarvo", id).empty());
  // A stranger's address record under our host name is not taken without our SRV.
  auto m = announcement(p);
  // This drops the first answer, which the next check treats as the SRV record.
  m.answers.erase(m.answers.begin());
  EXPECT_TRUE(addresses_in(m, "tarvo", id).empty());
  // A family with a port but no address announces nothing for it.
  EXPECT_TRUE(presence_records("tarvo", {id, 0, 6000, {ip::make_address("10.0.0.2")}}, kRecordTtl).empty());
}

TEST(MdnsRecordsTest, QueriesAreAnsweredOnlyForOwnNames) {
  const auto id = some_id();
  EXPECT_TRUE(asks_for(round_trip(query_for("tarvo", id)), "tarvo", id));
  EXPECT_FALSE(asks_for(round_trip(query_for("tarvo", some_id())), "tarvo", id));
  EXPECT_FALSE(asks_for(round_trip(query_for("other", id)), "tarvo", id));
  Message any = query_for("tarvo", id);
  // A question of type ANY counts as asking for the instance, but a TXT question does not.
  any.questions[0].type = kAny;
  EXPECT_TRUE(asks_for(any, "tarvo", id));
  Message txt = query_for("tarvo", id);
  txt.questions[0].type = kTxt;
  EXPECT_FALSE(asks_for(txt, "tarvo", id));
  // A response that carries the question is no query.
  Message response = query_for("tarvo", id);
  response.flags = Message::kResponse;
  EXPECT_FALSE(asks_for(response, "tarvo", id));
}

}  // namespace
}  // namespace tarvo::net::mdns

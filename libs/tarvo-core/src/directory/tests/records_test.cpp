/*
 * Tests the readers and writers of the directory's JSON reply records: account summary, contacts,
 * relays, device-auth start and poll, device resolution and API errors. Helpers build a valid
 * account reply from fixed parts, so each case changes a single field. The cases show readers
 * ignoring unknown keys and defaulting optional ones, while any bad field, wrong type or extra
 * document fails the whole reply. Writers are checked to emit keys in declared order.
 */
#include "tarvo/core/directory/records.hpp"
#include "tarvo/core/directory/auth_records.hpp"

#include <gtest/gtest.h>

using namespace tarvo;
using namespace tarvo::core;

namespace {

const std::string kUser = R"({"id":"u1","email":"a@b.c","name":"Ann"})";
// Valid limits, with zero in both concurrency and transfer-size fields.
const std::string kLimits =
    R"({"relay_bytes_month":1,"max_devices":2,"invites":3,"max_concurrent_transfers":0,"max_transfer_bytes":0})";
const std::string kUsage = R"({"month":"2026-12","relay_bytes_used":0,"transfers":1,"bytes_total":2})";

// Assembles a full account reply around the given devices array and limits object.
std::string me_with(const std::string& devices, const std::string& limits = kLimits) {
  return R"({"user":)" + kUser + R"(,"devices":)" + devices + R"(,"limits":)" + limits +
         R"(,"usage":)" + kUsage + "}";
}

// extra is spliced in after platform, so it must begin with a comma.
std::string device(const std::string& extra) {
  return R"({"id":"d1","name":"pc","platform":"windows")" + extra + "}";
}

}  // namespace

TEST(Records, MeResponseDefaultsAndUnknownKeys) {
  // The first device repeats an unknown key with nested values and is still accepted. The second
  // gives addr and last_seen as explicit nulls. Trailing CR LF and a space follow the document.
  auto me = read_me_response(me_with("[" + device(R"(,"x":{"y":[1,{}]},"x":[])") + "," +
                                     device(R"(,"addr":null,"last_seen":null)") + "]") +
                             "\r\n ");
  ASSERT_TRUE(me.ok()) << me.error().chain();
  // A user without is_admin reads as false. The absent device_id, relays and relay_blocked take
  // empty or false defaults, and so does each device's online flag.
  EXPECT_EQ(me->user, (UserInfo{"u1", "a@b.c", "Ann", false}));
  EXPECT_EQ(me->device_id, "");
  EXPECT_TRUE(me->relays.empty());
  EXPECT_FALSE(me->relay_blocked);
  ASSERT_EQ(me->devices.size(), 2u);
  for (const auto& d : me->devices) {
    EXPECT_FALSE(d.online);
    EXPECT_FALSE(d.addr);
    EXPECT_FALSE(d.last_seen);
  }
}

TEST(Records, LimitsBoundaries) {
  // The largest values each field's type holds: UINT32_MAX devices and UINT64_MAX transfer bytes.
  auto max = read_me_response(me_with(
      "[]",
      R"({"relay_bytes_month":1,"max_devices":4294967295,"invites":3,"max_concurrent_transfers":1,"max_transfer_bytes":18446744073709551615})"));
  ASSERT_TRUE(max.ok()) << max.error().chain();
  EXPECT_EQ(max->limits.max_transfer_bytes, UINT64_MAX);
  EXPECT_EQ(max->limits.max_devices, UINT32_MAX);
}

TEST(Records, RefusalsFailTheWholeReply) {
  // last_seen must be a non-negative integer literal, and even -0 is refused. A bad nested addr id
  // fails the whole reply. Further refusals are a repeated id, a device without a platform, null
  // devices, a max_devices of 2^32, a relay_bytes_month of 2^64, and an is_admin given as null
  // although leaving it out is allowed. A second document, an array and empty text are refused as
  // well.
  const std::string cases[] = {
      me_with("[" + device(R"(,"last_seen":-1)") + "]"),
      me_with("[" + device(R"(,"last_seen":1.5)") + "]"),
      me_with("[" + device(R"(,"last_seen":1e3)") + "]"),
      me_with("[" + device(R"(,"last_seen":"5")") + "]"),
      me_with("[" + device(R"(,"last_seen":-0)") + "]"),
      me_with("[" + device(R"(,"addr":{"id":"zz","addrs":[]})") + "]"),
      me_with("[" + device(R"(,"id":"again")") + "]"),
      me_with(R"([{"id":"d1","name":"pc"}])"),
      me_with("null"),
      me_with("[]", R"({"relay_bytes_month":1,"max_devices":4294967296,"invites":3,"max_concurrent_transfers":0,"max_transfer_bytes":0})"),
      me_with("[]", R"({"relay_bytes_month":18446744073709551616,"max_devices":1,"invites":3,"max_concurrent_transfers":0,"max_transfer_bytes":0})"),
      R"({"user":{"id":"u","email":"e","name":"n","is_admin":null},"devices":[],"limits":)" +
          kLimits + R"(,"usage":)" + kUsage + "}",
      me_with("[]") + " {}",
      "[]",
      "",
  };
  for (const auto& c : cases) EXPECT_FALSE(read_me_response(c).ok()) << c;
  // The error for a missing required object names it.
  auto missing = read_me_response(R"({"user":)" + kUser + R"(,"devices":[],"usage":)" + kUsage + "}");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("limits"), std::string::npos);
}

TEST(Records, ContactsAndRelays) {
  // An unknown status string is kept as it is, a null note reads as none and absent devices read
  // as empty.
  auto c = read_contacts_response(R"({"contacts":[{"user":)" + kUser +
                                  R"(,"status":"weird","note":null}]})");
  ASSERT_TRUE(c.ok()) << c.error().chain();
  ASSERT_EQ(c->contacts.size(), 1u);
  EXPECT_EQ(c->contacts[0].status, "weird");
  EXPECT_FALSE(c->contacts[0].note);
  EXPECT_TRUE(c->contacts[0].devices.empty());

  auto empty = read_relays_response("{\"relays\":[]}\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->relays.empty());
  // relays is required even though an empty array is accepted.
  auto none = read_relays_response("{}");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("relays"), std::string::npos);
  EXPECT_FALSE(read_relays_response(R"({"relays":[]} {"relays":[]})").ok());
}

TEST(Records, WritersKeepDeclaredOrder) {
  // Each writer takes its fields in declared order and writes keys in that same order.
  EXPECT_EQ(user_info_to_json({"u", "e", "n", true}).dump(),
            R"({"id":"u","email":"e","name":"n","is_admin":true})");
  EXPECT_EQ(limits_to_json({1, 2, 3, 4, 5}).dump(),
            R"({"relay_bytes_month":1,"max_devices":2,"invites":3,"max_concurrent_transfers":4,"max_transfer_bytes":5})");
  EXPECT_EQ(usage_to_json({"m", 1, 2, 3}).dump(),
            R"({"month":"m","relay_bytes_used":1,"transfers":2,"bytes_total":3})");
}

TEST(AuthRecords, Poll) {
  auto pending = read_poll(R"({"status":"pending"})");
  ASSERT_TRUE(pending.ok());
  // A pending poll carries no token, user or device id.
  EXPECT_FALSE(pending->token || pending->user || pending->device_id);
  auto nulls = read_poll(R"({"status":"approved","token":null,"user":null,"device_id":""})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->token || nulls->user);
  // An empty device_id reads as present and empty, unlike a missing one.
  EXPECT_EQ(nulls->device_id, "");
  auto no_status = read_poll(R"({"token":"t"})");
  ASSERT_FALSE(no_status.ok());
  EXPECT_NE(no_status.error().message().find("status"), std::string::npos);
  // A user object without an email fails the whole poll.
  EXPECT_FALSE(read_poll(R"({"status":"approved","user":{"id":"u","name":"n"}})").ok());
}

TEST(AuthRecords, DeviceAuthStarted) {
  // The shared fields, leaving interval_secs to each case.
  const std::string base = R"("device_code":"dc","user_code":"AB-12","verification_url":"http://x/v","expires_in":600)";
  auto five = read_device_auth_started("{" + base + R"(,"interval_secs":5})");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->interval_secs, 5);
  EXPECT_EQ(write_device_auth_started(*five),
            R"({"device_code":"dc","user_code":"AB-12","verification_url":"http://x/v","interval_secs":5,"expires_in":600})");
  // Zero is accepted as an interval.
  EXPECT_TRUE(read_device_auth_started("{" + base + R"(,"interval_secs":0})").ok());
  // Signed 64-bit: a negative value reads and writes back as it came.
  auto negative = read_device_auth_started("{" + base + R"(,"interval_secs":-5})");
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->interval_secs, -5);
  EXPECT_NE(write_device_auth_started(*negative).find(R"("interval_secs":-5)"), std::string::npos);
  // interval_secs must be an integer literal within signed 64 bits: 2^63 overflows, and null, a
  // fraction, an exponent and a string are refused.
  for (const char* bad : {"5.0", "\"5\"", "9223372036854775808", "null", "5e0"})
    EXPECT_FALSE(read_device_auth_started("{" + base + R"(,"interval_secs":)" + bad + "}").ok()) << bad;
  auto missing = read_device_auth_started(R"({"device_code":"dc","verification_url":"v","interval_secs":1})");
  ASSERT_FALSE(missing.ok());
  // The error message names user_code, one of the missing fields.
  EXPECT_NE(missing.error().message().find("user_code"), std::string::npos);
}

TEST(AuthRecords, ResolvedApiErrorAndSettingsUser) {
  auto r = read_resolved_device(R"({"device":)" + device("") + R"(,"user":)" + kUser +
                                R"(,"relation":"blocked"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->relation, "blocked");
  // relation is required.
  EXPECT_FALSE(read_resolved_device(R"({"device":)" + device("") + R"(,"user":)" + kUser + "}").ok());

  // The unknown code key is ignored.
  auto e = read_api_error(R"({"code":4,"error":"nope"})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->error, "nope");
  // A null error string is refused.
  EXPECT_FALSE(read_api_error(R"({"error":null})").ok());

  auto null_doc = base::json::Document::parse("null");
  // JSON null reads as an empty optional rather than an error, and an object reads as a user.
  auto none = read_user_info(base::json::root_value(*null_doc));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto user_doc = base::json::Document::parse(kUser);
  auto some = read_user_info(base::json::root_value(*user_doc));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(**some, (UserInfo{"u1", "a@b.c", "Ann", false}));
}

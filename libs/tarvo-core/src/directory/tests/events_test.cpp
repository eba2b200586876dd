/*
 * Tests parse_directory_event, which reads one pushed message into a DirectoryEvent variant
 * selected by its "type" key, and the writer directory_event_to_json. Every accepted case is also
 * written and read again, checking that the writer and the reader agree. The refusal cases pin
 * down how strict the reader is.
 */
#include "tarvo/core/directory/events.hpp"

#include <gtest/gtest.h>

using namespace tarvo::core;
namespace ev = tarvo::core::directory_event;

TEST(DirectoryEvents, ReadsEachKind) {
  struct Case {
    std::string text;
    DirectoryEvent want;
  };
  // Unknown keys such as since, detail and seen are ignored, even when repeated, and key order
  // does not matter. A missing or null note reads as none, a sender without is_admin reads as
  // false, total_bytes spans 0 to UINT64_MAX, and a trailing newline is accepted.
  const Case cases[] = {
      {R"({"type":"devices_changed"})", ev::DevicesChanged{}},
      {R"({"type":"limits_changed","since":3,"detail":{"a":[1,2]}})", ev::LimitsChanged{}},
      {R"({"type":"connected","x":1,"x":2})", ev::Connected{}},
      {R"({"type":"disconnected"})", ev::Disconnected{}},
      {R"({"user_id":"ua","online":false,"device_id":"da","type":"presence"})",
       ev::Presence{"ua", "da", false}},
      {R"({"type":"presence","user_id":"ua","device_id":"da","online":true,"seen":5})",
       ev::Presence{"ua", "da", true}},
      {R"({"type":"contact_request","from":{"id":"ub","email":"e","name":"n"}})",
       ev::ContactRequest{{"ub", "e", "n", false}, std::nullopt}},
      {R"({"type":"contact_request","from":{"id":"ub","email":"e","name":"n"},"note":null})",
       ev::ContactRequest{{"ub", "e", "n", false}, std::nullopt}},
      {R"({"type":"contact_updated","user_id":"u","status":"accepted"})",
       ev::ContactUpdated{"u", "accepted"}},
      {R"({"type":"notice","text":"hi"})", ev::Notice{"hi"}},
      {R"({"type":"knock","from_device":"dc","from_user":"uc","root_name":"photos","total_bytes":0})",
       ev::Knock{"dc", "uc", "photos", 0}},
      {R"({"type":"knock","from_device":"dc","from_user":"uc","root_name":"p","total_bytes":18446744073709551615})",
       ev::Knock{"dc", "uc", "p", UINT64_MAX}},
      {"{\"type\":\"notice\",\"text\":\"x\"}\n", ev::Notice{"x"}},
  };
  for (const auto& c : cases) {
    auto r = parse_directory_event(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().chain();
    EXPECT_EQ(*r, c.want) << c.text;
    // The service's written form reads back to the same event.
    auto back = parse_directory_event(directory_event_to_json(*r).dump());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.want);
  }
}

TEST(DirectoryEvents, RefusesBadMessages) {
  // online must be a JSON boolean. Type names are case-sensitive, and ping and pong are not
  // events. Known keys may not repeat, and a sender needs an email. total_bytes must be a
  // non-negative integer literal with no fraction or exponent. Two documents, a bare string, empty
  // text and an array are all refused.
  const char* cases[] = {
      R"({"type":"presence","user_id":"ua","device_id":"da"})",
      R"({"type":"presence","user_id":"ua","device_id":"da","online":"true"})",
      R"({"type":"presence","user_id":"ua","device_id":"da","online":1})",
      R"({"type":"Presence","user_id":"ua","device_id":"da","online":true})",
      R"({"type":"ping"})",
      R"({"type":"pong"})",
      R"({"type":"notice","type":"notice","text":"a"})",
      R"({"type":"notice","text":"a","text":"b"})",
      R"({"text":"a"})",
      R"({"type":7})",
      R"({"type":null})",
      R"({"type":"contact_request","from":{"id":"ub","name":"n"}})",
      R"({"type":"knock","from_device":"dc","from_user":"uc","root_name":"p","total_bytes":-1})",
      R"({"type":"knock","from_device":"dc","from_user":"uc","root_name":"p","total_bytes":12.0})",
      R"({"type":"knock","from_device":"dc","from_user":"uc","root_name":"p","total_bytes":1e3})",
      R"({"type":"knock","from_device":"dc","from_user":"uc","root_name":"p","total_bytes":"12"})",
      R"({"type":"notice","text":"a"} {"type":"notice","text":"b"})",
      R"("notice")",
      "",
      "[]",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_directory_event(c).ok()) << c;
}

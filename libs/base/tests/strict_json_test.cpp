/*
 * Tests the strict JSON reader. parse runs Document::parse and then read_device on the root, which
 * maps one object onto a Device field by field. The tests cover records that are accepted, a table
 * of texts that are refused (each matched by a piece of its error chain), repeat tracking after an
 * object is replaced by a repeated key, and arrays and nesting depth.
 */
#include "tarvo/base/strict_json.hpp"

#include <gtest/gtest.h>

using namespace tarvo::base;
using namespace tarvo::base::json;

namespace {

struct Device {
  std::string id;
  bool online;
  std::optional<std::uint64_t> last_seen;
  std::uint32_t max;
};

// Each TARVO_TRY returns early with the failing step's error, so the first bad field decides the
// error. req fails when the key is absent. def gives the default when the key is absent but still
// refuses null. opt reads null as an empty optional.
Result<Device> read_device(const Value& v) {
  TARVO_TRY(o, as_object(v));
  TARVO_TRY(id, o.req<std::string>("id"));
  TARVO_TRY(online, o.def<bool>("online", false));
  TARVO_TRY(last_seen, o.opt<std::uint64_t>("last_seen"));
  TARVO_TRY(max, o.def<std::uint32_t>("max", 0));
  return Device{id, online, last_seen, max};
}

Result<Device> parse(std::string_view text) {
  TARVO_TRY(doc, Document::parse(text));
  return read_device(root_value(doc));
}

}  // namespace

// The first text holds an unknown key twice, nested nulls and trailing space, CR, LF and tab, and
// all of it is accepted. The absent "online" falls back to false. The second text puts the largest
// u64 and u32 at their limits.
TEST(StrictJson, ReadsRecordsWithDefaultsAndUnknownKeys) {
  auto d = parse(R"({"id":"a","extra":{"x":[1,{"y":null}]},"extra":2,"last_seen":null} )"
                 "\r\n\t");
  ASSERT_TRUE(d.ok()) << d.error().chain();
  EXPECT_EQ(d->id, "a");
  EXPECT_FALSE(d->online);
  EXPECT_FALSE(d->last_seen);

  auto full = parse(R"({"id":"b","online":true,"last_seen":18446744073709551615,"max":4294967295})");
  ASSERT_TRUE(full.ok()) << full.error().chain();
  EXPECT_EQ(*full->last_seen, UINT64_MAX);
  EXPECT_EQ(full->max, UINT32_MAX);
}

// The cases show that a repeat counts even when the first value was null, that -0 is refused as a
// u64, and that 1.0 and 1e3 count as floating point.
TEST(StrictJson, RefusesWhatARecordMustNotHold) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"online":true})", "missing field `id`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":null,"id":"b"})", "duplicate field `id`"},
      {R"({"id":null})", "invalid type: null"},
      {R"({"id":"a","online":null})", "invalid type: null"},
      {R"({"id":"a","last_seen":-1})", "integer -1"},
      {R"({"id":"a","last_seen":-0})", "expected u64"},
      {R"({"id":"a","last_seen":1.5})", "floating point"},
      {R"({"id":"a","last_seen":1e3})", "floating point"},
      {R"({"id":"a","last_seen":1.0})", "floating point"},
      {R"({"id":"a","last_seen":18446744073709551616})", "expected u64"},
      {R"({"id":"a","last_seen":"5"})", "string"},
      {R"({"id":"a","max":4294967296})", "expected u32"},
      {R"({"id":"a"} {})", ""},
      {R"([])", "expected an object"},
      {R"()", ""},
      {R"({"id":"a",})", ""},
  };
  // The cases with an empty error_part only require that parsing fails, since find of an empty
  // string always succeeds.
  for (auto c : cases) {
    auto d = parse(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_NE(d.error().chain().find(c.error_part), std::string::npos)
        << c.text << " -> " << d.error().chain();
  }
}

TEST(StrictJson, AnObjectReplacedByARepeatedKeyLeavesNoRepeatsBehind) {
  // The first "x" repeats "id" and is freed when "x" comes again; the objects read next are built
  // where it was, and their own "id" is no repeat.
  auto doc = Document::parse(R"({"x":{"id":"1","id":"2"},"x":null,"dev":{"id":"u"},)"
                             R"("y":[{"k":{"id":"1","id":"2"}}],"y":0,"devs":[{"id":"v"}]})");
  ASSERT_TRUE(doc.ok()) << doc.error().chain();
  auto o = as_object(root_value(*doc));
  ASSERT_TRUE(o.ok());
  // These reads must not trip over the "id" keys of the replaced objects.
  auto dev = o->required("dev");
  ASSERT_TRUE(dev.ok());
  auto d = read_device(*dev);
  ASSERT_TRUE(d.ok()) << d.error().chain();
  EXPECT_EQ(d->id, "u");
  auto devs = o->required("devs");
  ASSERT_TRUE(devs.ok());
  auto list = as_array(*devs);
  ASSERT_TRUE(list.ok() && list->size() == 1u);
  auto e = read_device(list->at(0));
  ASSERT_TRUE(e.ok()) << e.error().chain();
}

// A list must be a JSON array, so null is refused. Two hundred nested arrays go past the nesting
// bound, so the whole parse fails.
TEST(StrictJson, ListsNeedArraysAndNestingIsBounded) {
  auto doc = Document::parse(R"({"ids":[1,2,3],"none":null})");
  ASSERT_TRUE(doc.ok());
  auto o = as_object(root_value(*doc));
  ASSERT_TRUE(o.ok());
  auto ids = o->req<std::vector<std::uint32_t>>("ids");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(o->req<std::vector<std::uint32_t>>("none").ok());

  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(Document::parse(deep).ok());
}

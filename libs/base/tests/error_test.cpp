/*
 * Tests for Error and Result: context wraps a failure under a new outer message, chain lists every
 * message outermost first, the kind survives wrapping without showing in the text, equality
 * compares kind and whole chain, and asking a Result for the wrong side throws logic_error.
 */
#include "tarvo/base/error.hpp"

#include <gtest/gtest.h>

using tarvo::base::context;
using tarvo::base::Error;
using tarvo::base::Result;

namespace {

Result<int> parse_port(bool ok) {
  if (!ok) return Error("invalid digit found in string");
  return 8080;
}

Result<int> load(bool ok) {
  // On failure TARVO_TRY returns the error wrapped in "reading settings.json"; on success it binds
  // the value to port.
  TARVO_TRY(port, context(parse_port(ok), "reading {}", "settings.json"));
  return port + 1;
}

}  // namespace

TEST(Error, ChainPrintsEveryContextOutermostFirst) {
  // Traced: the innermost message gets "reading settings.json", then "app data dir", so message is
  // only the outermost and chain joins all three with ": ".
  auto r = context(load(false), "app data dir");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "app data dir");
  EXPECT_EQ(r.error().chain(), "app data dir: reading settings.json: invalid digit found in string");
  EXPECT_EQ(fmt::format("{}", r.error()), "app data dir");
  EXPECT_EQ(fmt::format("{:#}", r.error()), r.error().chain());
  EXPECT_EQ(r.error().root().message(), "invalid digit found in string");
}

TEST(Error, ValuesPassThroughContext) {
  // A success passes through context untouched: 8080 + 1 = 8081, and the context text is never
  // used.
  auto r = context(load(true), "unused");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 8081);
  // A default-made Result<void> is a success.
  Result<void> v;
  EXPECT_TRUE(v.ok());
  EXPECT_THROW(Result<int>(Error("x")).value(), std::logic_error);
}

TEST(Error, KindSurvivesEveryContextAndIsNotPartOfTheText) {
  using tarvo::base::ErrorKind;
  const Error busy("peer busy", ErrorKind::busy);
  // Context takes format arguments: this outer message reads "attempt 3".
  auto wrapped = context(Result<int>(busy), "attempt {}", 3);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_TRUE(wrapped.error().is(ErrorKind::busy));
  EXPECT_EQ(std::move(wrapped).error().context("sending").kind(), ErrorKind::busy);
  EXPECT_EQ(busy.context("lvalue").kind(), ErrorKind::busy);
  EXPECT_EQ(busy.chain(), "peer busy");
  EXPECT_EQ(Error("peer busy").kind(), ErrorKind::other);
  EXPECT_EQ(Error::msg("{}", "x").kind(), ErrorKind::other);
}

// Equal errors are decided alike and read alike: the kind counts, and so does every cause.
TEST(Error, EqualityTakesTheKindAndTheWholeChain) {
  using tarvo::base::ErrorKind;
  const Error busy("peer busy", ErrorKind::busy);
  EXPECT_EQ(busy, Error("peer busy", ErrorKind::busy));
  EXPECT_NE(busy, Error("peer busy"));
  EXPECT_EQ(busy.context("sending"), Error("peer busy", ErrorKind::busy).context("sending"));
  // Same outer text and kind, but one has the busy cause beneath it and the other has none, so
  // they differ.
  EXPECT_NE(busy.context("sending"), Error("sending", ErrorKind::busy));
}

TEST(Error, AskingASuccessForItsErrorThrows) {
  Result<void> done;
  EXPECT_THROW((void)done.error(), std::logic_error);
  EXPECT_THROW((void)std::move(done).error(), std::logic_error);
  Result<int> value(1);
  EXPECT_THROW((void)value.error(), std::logic_error);
  EXPECT_THROW(Result<void>(Error("x")).value(), std::logic_error);
}

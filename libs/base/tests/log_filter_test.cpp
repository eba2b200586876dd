/*
 * Tests parsing of the filter text and level_for's longest-prefix choice with the bare level as
 * fallback.
 */
#include "tarvo/base/log.hpp"

#include <gtest/gtest.h>

using tarvo::base::LogFilter;
namespace lv = spdlog::level;

TEST(LogFilter, LongestPrefixWinsAndBareLevelIsTheFallback) {
  auto f = LogFilter::parse("tarvo_core=info,tarvo_core::directory=debug,tarvo_desktop=info,warn");
  ASSERT_TRUE(f);
  struct Case {
    const char* target;
    lv::level_enum level;
  } cases[] = {
      {"tarvo_core::transfer::recv", lv::info},
      {"tarvo_core::directory", lv::debug},
      {"tarvo_desktop_lib::engine", lv::info},
      {"rustls", lv::warn},
      {"tarvo", lv::warn},
  };
  for (auto c : cases) EXPECT_EQ(f->level_for(c.target), c.level) << c.target;
}

TEST(LogFilter, RefusesWhatDoesNotParse) {
  for (const char* bad : {"", "loud", "tarvo_core=loud", "=info", ","})
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  EXPECT_TRUE(LogFilter::parse("debug"));
}

#pragma once
// Levelled logging: one spdlog logger per target ("tarvo_core::directory"), each with the level that
// the filter gives its target. The filter reads like "tarvo_core=info,tarvo_desktop=info,warn".

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::base {

inline constexpr std::string_view kDefaultLogFilter = "tarvo_core=info,tarvo_desktop=info,warn";

struct LogFilter {
  struct Directive {
    std::string prefix;
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives;  // target prefixes with their levels
  spdlog::level::level_enum fallback = spdlog::level::err;

  // "prefix=level,prefix=level,level"; nullopt when any directive does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  // The level of the longest prefix that the target starts with, else the fallback.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Where the shared sink writes.
enum class LogOutput { standard_error, standard_output };

// Sets up the shared sink on `output` (without colour when NO_COLOR is set to a non-empty value)
// and the filter from SPDLOG_LEVEL when it parses, else `default_filter`. Safe to call more than
// once; the output is chosen by the first call, before any logger is made.
void init_logging(std::string_view default_filter = kDefaultLogFilter,
                  LogOutput output = LogOutput::standard_error);

// The logger of a target, made on first use with the filter's level for it.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace tarvo::base

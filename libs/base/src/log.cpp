/*
 * Sets spdlog logger levels per target name from filter text such as "warn,tarvo_net=debug". A
 * process-wide Registry, guarded by its mutex, holds one shared sink, the current filter and every
 * logger made so far. logger returns the cached one or makes one at the filter's level.
 * init_logging replaces the filter from SPDLOG_LEVEL or a default and re-levels the existing
 * loggers. A logger requested before init_logging gets a standard-error sink and
 * kDefaultLogFilter.
 */
#include "tarvo/base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace tarvo::base {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  // Names match exactly, so "INFO" or "warning" are rejected.
  for (auto [name, level] : kLevels)
    if (s == name) return level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr sink;
  LogFilter filter;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

spdlog::sink_ptr make_sink(LogOutput output = LogOutput::standard_error) {
  // NO_COLOR counts only when it is set and not empty.
  bool plain = std::getenv("NO_COLOR") && *std::getenv("NO_COLOR");
  if (output == LogOutput::standard_output) {
    if (plain) return std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // The desktop program writes colour codes whenever NO_COLOR does not ask otherwise.
    return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
  }
  if (plain) return std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    // The last part has no comma: find gives npos, substr takes the rest, and text becomes empty,
    // which ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty parts, as in "info,,x=debug", are skipped.
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      // A later bare level replaces an earlier one.
      f.fallback = *level;
    } else {
      auto prefix = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      if (prefix.empty() || !level) return std::nullopt;
      f.directives.push_back({std::string(prefix), *level});
    }
    any = true;
  }
  // Text that is empty or only commas and blanks is rejected, so callers fall back.
  if (!any) return std::nullopt;
  return f;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives)
    if (target.starts_with(d.prefix) && (!best || d.prefix.size() > best->prefix.size())) best = &d;
  return best ? best->level : fallback;
}

void init_logging(std::string_view default_filter, LogOutput output) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<LogFilter> filter;
  // An unparsable SPDLOG_LEVEL is ignored in favour of default_filter; if both fail, a default
  // LogFilter is used.
  if (const char* env = std::getenv("SPDLOG_LEVEL")) filter = LogFilter::parse(env);
  if (!filter) filter = LogFilter::parse(default_filter);
  r.filter = filter.value_or(LogFilter{});
  // The sink is made only once, so `output` is ignored if logger() or an earlier init_logging
  // already made it.
  if (!r.sink) r.sink = make_sink(output);
  for (auto& [target, l] : r.loggers) l->set_level(r.filter.level_for(target));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  if (!r.sink) {
    r.sink = make_sink();
    // This dereference requires kDefaultLogFilter to parse.
    r.filter = *LogFilter::parse(kDefaultLogFilter);
  }
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  l->set_level(r.filter.level_for(target));
  l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  // Warnings and errors are flushed at once; lower levels wait for the buffer.
  l->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), l);
  return l;
}

}  // namespace tarvo::base

/*
 * Gives each command call a single answer: copies of a CommandReply share one sink and one
 * answered flag, so only the first resolve or reject sends anything.
 */
#include "tarvo/desktop/commands/command_call.hpp"

#include "tarvo/desktop/engine/views.hpp"

#include <atomic>

namespace tarvo::desktop {

struct CommandReply::Shared {
  Sink sink;
  std::atomic<bool> answered{false};
};

CommandReply::CommandReply(Sink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

void CommandReply::resolve(const base::json::OrderedJson& result) const {
  // exchange sets the flag and returns its old value in one step, so two racing answers still send
  // only once.
  if (shared_->answered.exchange(true)) return;
  shared_->sink(true, payload_text(result));
}

void CommandReply::reject(std::string_view text) const {
  if (shared_->answered.exchange(true)) return;
  shared_->sink(false, payload_text(base::json::OrderedJson(std::string(text))));
}

bool CommandReply::answered() const { return shared_->answered.load(); }

base::json::Json parse_command_args(std::string_view text) {
  auto parsed = base::json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Unparsable text becomes a null Json, which CommandArgs reads as every key missing.
  return parsed.is_discarded() ? base::json::Json() : parsed;
}

}  // namespace tarvo::desktop

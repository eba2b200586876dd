#pragma once
// The argument kinds of the command table, read from the arguments object under exact keys. A
// missing key or a value of the wrong JSON type is the invalid-argument rejection, naming the key
// and the command.

#include "tarvo/base/error.hpp"
#include "tarvo/base/strict_json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::desktop {

class CommandArgs {
 public:
  CommandArgs(std::string command, base::json::Json args)
      : command_(std::move(command)), args_(std::move(args)) {}

  // A string, the empty one too.
  base::Result<std::string> text(std::string_view key) const;
  // A string, or none for null or a missing key.
  base::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // true or false.
  base::Result<bool> flag(std::string_view key) const;
  // An array of strings, the empty one too.
  base::Result<std::vector<std::string>> texts(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  const base::json::Json* find(std::string_view key) const;
  base::Error invalid(std::string_view key, std::string_view complaint) const;
  base::Error missing(std::string_view key) const;

  std::string command_;
  base::json::Json args_;
};

// The shell's text for a command called before the engine is managed.
base::Error state_missing(std::string_view command);

}  // namespace tarvo::desktop

#pragma once
// One call of the front end as the window shell delivers it: the command name, the arguments and
// the reply handle through which exactly one answer goes back to the calling page.

#include "tarvo/base/strict_json.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo::desktop {

// The answer of one call. `ok` true carries the result as JSON text, false a JSON string holding
// the error text. Copies share one handle, so a second answer is dropped whoever gives it.
class CommandReply {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit CommandReply(Sink sink);

  void resolve(const base::json::OrderedJson& result) const;
  void reject(std::string_view text) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct CommandCall {
  std::string name;
  // The arguments object; anything but an object counts as an object without keys.
  base::json::Json args;
  CommandReply reply;
};

// The arguments as the page sends them, JSON text; text that does not parse gives null.
base::json::Json parse_command_args(std::string_view text);

}  // namespace tarvo::desktop

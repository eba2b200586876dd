// contact_request and contact_action: one directory request, then the contact list again.

#include "commands/command_bodies.hpp"
#include "tarvo/desktop/engine/account_refresh.hpp"

namespace tarvo::desktop {

using base::Result;
using base::Task;
using base::json::OrderedJson;

Task<Result<OrderedJson>> cmd_contact_request(std::shared_ptr<Engine> engine, CommandArgs args) {
  TARVO_CO_TRY(email, args.text("email"));
  TARVO_CO_TRY(note, args.optional_text("note"));
  auto sent = co_await engine->client->request_contact(std::move(email), std::move(note));
  if (!sent) co_return std::move(sent).error();
  co_await refresh_contacts(engine);
  co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> cmd_contact_action(std::shared_ptr<Engine> engine, CommandArgs args) {
  TARVO_CO_TRY(user_id, args.text("userId"));
  TARVO_CO_TRY(action, args.text("action"));
  // The client encodes each value as one path segment.
  auto sent = co_await engine->client->contact_action(std::move(user_id), std::move(action));
  if (!sent) co_return std::move(sent).error();
  co_await refresh_contacts(engine);
  co_return OrderedJson(nullptr);
}

}  // namespace tarvo::desktop

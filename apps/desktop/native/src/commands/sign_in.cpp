// login_start and login_poll: the device-code sign-in, one poll per call.

#include "commands/command_bodies.hpp"
#include "commands/network_change.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/desktop/engine/account_refresh.hpp"
#include "tarvo/desktop/engine/addr_publication.hpp"
#include "tarvo/desktop/engine/directory_events.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

namespace tarvo::desktop {

using base::Error;
using base::Result;
using base::Task;
using base::json::OrderedJson;

Task<Result<OrderedJson>> cmd_login_start(std::shared_ptr<Engine> engine, CommandArgs) {
  const auto host_name = host_device_name();
  // The name sent is the one effective_device_name computes from the settings and the host's name.
  const auto device_name =
      engine->settings.read([&](const Settings& s) { return effective_device_name(s, host_name); });
  // The platform this build runs on: the directory shows it with the device.
  auto started = co_await engine->client->start_device_auth(engine->endpoint_id(), device_name,
                                                            std::string(kPlatform));
  if (!started) co_return std::move(started).error();
  // device_code is what login_poll must be called back with; the other fields are for the front
  // end.
  OrderedJson out;
  out["device_code"] = started->device_code;
  out["user_code"] = started->user_code;
  out["verification_url"] = started->verification_url;
  out["interval_secs"] = started->interval_secs;
  out["expires_in"] = started->expires_in;
  co_return out;
}

Task<Result<OrderedJson>> cmd_login_poll(std::shared_ptr<Engine> engine, CommandArgs args) {
  TARVO_CO_TRY(device_code, args.text("deviceCode"));
  // "pending" reads as none; a status other than "approved" is the client's "device auth {}".
  TARVO_CO_TRY(poll, co_await engine->client->poll_device_auth(std::move(device_code)));
  // No result yet answers false, so the front end can poll again.
  if (!poll) co_return OrderedJson(false);
  // An approval without a token or a user is an error, and no session begins.
  if (!poll->token) co_return Error("missing token");
  if (!poll->user) co_return Error("missing user");

  // The session begins before it is saved; a missing device id is stored as the empty string.
  begin_session(*engine, std::move(*poll->token), std::move(*poll->user), poll->device_id.value_or(""));
  co_await engine->settings.save_off_runtime();

  // With a node, the endpoint re-reads its addresses first, then comes the publish_wait pause,
  // then the node's own address is published; without a node these steps are skipped.
  if (auto node = engine->node()) {
    co_await notify_network_change(*node);
    co_await base::sleep(engine->timings.publish_wait);
    co_await publish_own_addr(engine, core::own_peer_addr(*node));
  }
  // The refresh and the directory socket restart come last, once the session exists.
  co_await engine->refresh();
  restart_directory_socket(engine);
  co_return OrderedJson(true);
}

}  // namespace tarvo::desktop

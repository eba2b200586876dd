#include "tarvo/desktop/engine/account_refresh.hpp"

#include "engine/engine_log.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/desktop/engine/approvals.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

namespace tarvo::desktop {

namespace {

// Ends the session: with a tag only if that session is still current. The check, the session
// fields and the client's token change in one hold of the settings lock, so a sign-in cannot slip
// in between. The client forgets the token before the session moves on: a request built under
// the new session then carries no token of the old one.
bool end_session_locally(Engine& engine, std::optional<std::uint64_t> only_if) {
  return engine.settings.change([&](Settings& s) {
    if (only_if && engine.account.session() != *only_if) return false;
    engine.client->set_client_token(std::nullopt);
    engine.account.next_session();
    s.token.reset();
    s.user.reset();
    s.device_id.reset();
    return true;
  });
}

// The rest of a sign-out: the presence link stops, the file is written, the account mirror is
// emptied, and the windows learn of it.
base::Task<void> clear_session(std::shared_ptr<Engine> engine) {
  engine->presence.stop();
  co_await engine->settings.save_off_runtime();
  engine->account.clear();
  emit_state(*engine);
}

}  // namespace

base::Task<void> refresh_me(std::shared_ptr<Engine> engine) {
  // The tag is taken before the request is built, so a request that carries an older token
  // always belongs to an older session.
  const auto session = engine->account.session();
  auto fetching = engine->client->me();
  auto me = co_await std::move(fetching);
  if (!me) {
    if (me.error().is(base::ErrorKind::unauthorized)) {
      // A refusal of an ended session says nothing of the current one.
      if (!end_session_locally(*engine, session)) co_return;
      engine_log()->warn("session no longer valid; signing out");
      co_await clear_session(engine);
      co_return;
    }
    engine_log()->debug("refresh_me: {:#}", me.error());
    co_return;
  }

  bool current = engine->settings.change([&](Settings& s) {
    if (engine->account.session() != session) return false;
    s.user = me->user;
    s.device_id = me->device_id;
    // An empty list never clears the saved one.
    if (!me->relays.empty() && me->relays != s.relays) s.relays = me->relays;
    return true;
  });
  if (!current) co_return;
  co_await engine->settings.save_off_runtime();
  if (engine->account.take_account(session, std::move(*me))) emit_state(*engine);
}

base::Task<void> refresh_contacts(std::shared_ptr<Engine> engine) {
  const auto session = engine->account.session();
  auto fetching = engine->client->contacts();
  auto contacts = co_await std::move(fetching);
  if (!contacts) {
    engine_log()->debug("refresh_contacts: {:#}", contacts.error());
    co_return;
  }
  if (!engine->account.take_contacts(session, std::move(*contacts))) co_return;
  withdraw_untrusted_offers(*engine);
  emit_state(*engine);
}

base::Task<void> Engine::refresh() {
  auto self = shared_from_this();
  auto account = refresh_me(self);
  co_await std::move(account);
  // Also after a failure, and after a rejected session's sign-out.
  auto contacts = refresh_contacts(self);
  co_await std::move(contacts);
}

base::Task<void> Engine::logout(bool remote) {
  auto self = shared_from_this();
  if (remote) {
    auto telling = client->logout();
    (void)co_await std::move(telling);
  }
  end_session_locally(*this, std::nullopt);
  auto clearing = clear_session(std::move(self));
  co_await std::move(clearing);
}

void begin_session(Engine& engine, std::string token, core::UserInfo user, std::string device_id) {
  engine.settings.change([&](Settings& s) {
    s.token = token;
    s.user = std::move(user);
    s.device_id = std::move(device_id);
    engine.client->set_client_token(std::move(token));
    // Last: work tagged with the new session sends the new token.
    engine.account.next_session();
  });
}

}  // namespace tarvo::desktop

#pragma once
// The account mirror: the account record and the contact list as the directory gives them, the
// known devices that follow from them, and the session's start and end.

#include "tarvo/desktop/engine/engine.hpp"

#include <memory>
#include <string>

namespace tarvo::desktop {

// GET /api/me into the settings and the mirror; a 401 signs out locally. Never fails.
base::Task<void> refresh_me(std::shared_ptr<Engine> engine);
// GET /api/contacts into the mirror; only accepted contacts give known devices. Never fails.
base::Task<void> refresh_contacts(std::shared_ptr<Engine> engine);

// A sign-in's new session: stores `token`, `user` and `device_id` in the settings in one hold,
// hands the token to the directory client and begins a new session, so that results of work
// started before it are dropped. Does not save the settings.
void begin_session(Engine& engine, std::string token, core::UserInfo user, std::string device_id);

}  // namespace tarvo::desktop

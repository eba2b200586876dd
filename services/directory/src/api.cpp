/*
 * Answers every HTTP call of the directory service. handle runs each request through atomically,
 * which opens a store transaction, routes by method and percent-decoded path segments to one
 * handler, and commits; anything registered through after_commit (hub pushes, socket closes) runs
 * only after a successful commit and is discarded otherwise. Handlers return an ApiResponse for
 * client-facing refusals (400, 401, 403, 404, 409, 429), which still commits, but return an Error
 * for store failures, which handle turns into a 500. Sign-in is a device flow: start_sign_in hands
 * out a device code and a user code, the verify page lets a person approve or deny, and
 * poll_sign_in creates the user, device and session. A contact is held as two rows, one per side,
 * whose statuses move between pending_out, pending_in, accepted and blocked.
 */
#include "api.hpp"

#include "downloads.hpp"
#include "form.hpp"
#include "secrets.hpp"
#include "service_limits.hpp"
#include "verify_page.hpp"

#include "tarvo/core/directory/compact_json.hpp"
#include "tarvo/core/directory/events.hpp"
#include "tarvo/core/directory/peer_addr_json.hpp"
#include "tarvo/core/directory/text_utf8.hpp"

#include "tarvo/base/log.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <cctype>
#include <ctime>
#include <utility>

namespace tarvo::directory {

namespace json = base::json;
namespace ev = core::directory_event;
using base::Error;
using base::Result;
using Verb = boost::beast::http::verb;

namespace {

auto api_log() { return base::logger("tarvo_directory::api"); }

// Whole seconds since the Unix epoch from the system clock; it is compared with stored expires_at
// and last-seen values.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Month key "YYYY-MM" in UTC for usage and reports; tm_year counts from 1900 and tm_mon from 0,
// hence the added 1900 and 1.
std::string current_month() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

ApiResponse json_reply(const json::OrderedJson& j, unsigned status = 200) {
  return ApiResponse{status, "application/json", core::compact_json(j), {}, {}};
}

ApiResponse ok_reply() { return json_reply(json::OrderedJson::object()); }

ApiResponse error_reply(unsigned status, std::string_view message) {
  json::OrderedJson j;
  j["error"] = message;
  return json_reply(j, status);
}

// The prefix must match exactly, case and single space included, so "bearer x" gives no token;
// "Bearer " alone gives an empty token, which no session hash will match.
std::optional<std::string> bearer_token(const std::optional<std::string>& authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization || !authorization->starts_with(kPrefix)) return std::nullopt;
  return authorization->substr(kPrefix.size());
}

std::string event_text(const core::DirectoryEvent& e) {
  return core::compact_json(core::directory_event_to_json(e));
}

json::OrderedJson contact_updated(const std::string& user_id, const std::string& status) {
  return core::directory_event_to_json(ev::ContactUpdated{user_id, status});
}

// A text field past its limit fails the reading of the request (a 400).
Result<void> within(std::string_view key, std::string_view value, std::size_t max_bytes) {
  // size() counts bytes, not characters, so multi-byte text reaches the limit sooner.
  if (value.size() > max_bytes) return Error::msg("`{}` is longer than {} bytes", key, max_bytes);
  return base::Ok{};
}

// The sign-in page may not be framed, and runs no script or outside content.
ApiResponse html_reply(unsigned status, std::string html) {
  ApiResponse r{status, "text/html; charset=utf-8", std::move(html), {}, {}};
  // Under 'none' as the default source, no script, image or font loads; inline styles still work,
  // and the form may post only to this origin.
  r.headers = {{"X-Frame-Options", "DENY"},
               {"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                "frame-ancestors 'none'; base-uri 'none'"}};
  return r;
}

// The text is valid exactly when to_valid_utf8 leaves it unchanged, i.e. nothing had to be
// replaced.
bool is_utf8(std::string_view text) { return core::to_valid_utf8(text) == text; }

}  // namespace

// report_rate_ allows a burst of kReportBurst transfer reports, refilled at kReportPace;
// report_transfer keys it by device.
Api::Api(Store& store, Hub& hub, const ServiceOptions& options, std::string public_base)
    : store_(store),
      hub_(hub),
      options_(options),
      public_base_(std::move(public_base)),
      report_rate_(limit::kReportBurst, limit::kReportPace) {}

ApiResponse Api::handle(const ApiRequest& req) {
  auto path = req.target.substr(0, req.target.find('?'));
  // A store error ends up here and is logged in full, while the client gets only the generic 500
  // text.
  auto r = atomically(req);
  if (!r) {
    api_log()->error("{} {}: {:#}", std::string(boost::beast::http::to_string(req.method)), path,
                 r.error());
    return error_reply(500, "internal error");
  }
  api_log()->debug("{} {} -> {}", std::string(boost::beast::http::to_string(req.method)), path,
               r->status);
  return std::move(*r);
}

// The session is looked up by the token's hash, never by the token itself; a store error and a
// missing row both yield nullopt, so either answers 401.
std::optional<Session> Api::authenticate(const std::optional<std::string>& authorization) {
  auto token = bearer_token(authorization);
  if (!token) return std::nullopt;
  auto s = store_.session(secret_hash(*token));
  if (!s || !*s) return std::nullopt;
  return **s;
}

Result<ApiResponse> Api::atomically(const ApiRequest& req) {
  // While set, after_commit queues actions instead of running them, so that no push goes out for
  // writes that might not be committed.
  in_request_ = true;
  // tx.commit() is reached only when route returned a response; a refusal such as a 404 is a
  // response and commits, so writes made before it persist, while an Error skips the commit.
  auto reply = [&]() -> Result<ApiResponse> {
    TARVO_TRY(tx, store_.transaction());
    TARVO_TRY(r, route(req));
    TARVO_CHECK(tx.commit());
    return r;
  }();
  in_request_ = false;
  // The queue is emptied whether or not the request succeeded, so actions of a failed request
  // never run and never leak into the next one.
  auto actions = std::exchange(after_commit_, {});
  if (reply)
    for (auto& action : actions) action();
  return reply;
}

// Outside a request, e.g. from socket_opened and socket_closed, there is no transaction to wait
// for and the action runs immediately.
void Api::after_commit(std::function<void()> action) {
  if (in_request_)
    after_commit_.push_back(std::move(action));
  else
    action();
}

Result<ApiResponse> Api::route(const ApiRequest& req) {
  // The query is dropped before splitting, so query text never reaches routing.
  const std::string path = req.target.substr(0, req.target.find('?'));
  // Path segments after "/", each percent-decoded on its own.
  std::vector<std::string> seg;
  {
    std::string_view rest = path;
    // Splitting happens before decoding, so "%2F" stays inside one segment:
    // "/api/devices/a%2Fb/resolve" gives {"api", "devices", "a/b", "resolve"}. A trailing slash
    // leaves an empty last segment, so "/api/me/" has three segments and matches nothing.
    if (!rest.starts_with('/')) return error_reply(404, "not found");
    rest.remove_prefix(1);
    for (;;) {
      auto slash = rest.find('/');
      auto decoded = percent_decode(rest.substr(0, slash), false);
      if (!decoded) return error_reply(400, "bad path encoding");
      seg.push_back(std::move(*decoded));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // A pattern matches only with the same method and the same number of segments; "*" accepts any
  // segment, including an empty one.
  const auto is = [&](Verb m, std::initializer_list<std::string_view> want) {
    if (req.method != m || seg.size() != want.size()) return false;
    std::size_t i = 0;
    for (auto w : want) {
      if (w != "*" && seg[i] != w) return false;
      ++i;
    }
    return true;
  };

  if (is(Verb::get, {"verify"})) return verify_page(req);
  if (is(Verb::post, {"verify"})) return verify_submit(req);
  // Only served when a folder is configured; the decoded name may contain "/" from %2F, which
  // serve_download refuses.
  if (options_.downloads_dir && is(Verb::get, {"downloads", "*"}))
    return serve_download(*options_.downloads_dir, seg[1]);
  if (is(Verb::get, {"api", "relays"})) {
    json::OrderedJson j;
    j["relays"] = options_.relays;
    return json_reply(j);
  }

  // Every other call takes a JSON body (or none) and, but for the sign-in, a session.
  std::optional<json::Document> body;
  // Only a non-empty POST body is parsed; any GET body is ignored and an empty POST reads as "{}",
  // so required fields then fail with a 400.
  if (req.method == Verb::post && !req.body.empty()) {
    auto doc = json::Document::parse(req.body);
    if (!doc) return error_reply(400, fmt::format("bad request body: {}", doc.error().message()));
    body = std::move(*doc);
  }
  // Parsed once and shared by every request that has no body.
  static const json::Document kEmpty = *json::Document::parse("{}");
  const json::Document& b = body ? *body : kEmpty;

  if (is(Verb::post, {"api", "auth", "device", "start"})) return start_sign_in(b);
  if (is(Verb::post, {"api", "auth", "device", "poll"})) return poll_sign_in(b);
  // Reached only after the unauthenticated routes, so a non-"api" path gets 404 without a token,
  // while an unknown "/api/..." path gets 401 first when the token is missing or wrong.
  if (seg.empty() || seg[0] != "api") return error_reply(404, "not found");

  auto session = authenticate(req.authorization);
  if (!session) return error_reply(401, "missing or invalid session token");
  const Session& s = *session;

  if (is(Verb::get, {"api", "me"})) return me(s);
  if (is(Verb::post, {"api", "devices", "addr"})) return publish_addr(s, b);
  if (is(Verb::post, {"api", "devices", "rename"})) return rename_device(s, b);
  if (is(Verb::delete_, {"api", "devices", "*"})) return delete_device(s, seg[2]);
  if (is(Verb::get, {"api", "devices", "*", "resolve"})) return resolve_device(s, seg[2]);
  if (is(Verb::get, {"api", "contacts"})) return contacts(s);
  if (is(Verb::post, {"api", "contacts", "request"})) return request_contact(s, b);
  // The third segment is the other user's id, the fourth the action name.
  if (is(Verb::post, {"api", "contacts", "*", "*"})) return contact_action(s, seg[2], seg[3]);
  if (is(Verb::post, {"api", "transfers", "report"})) return report_transfer(s, b);
  if (is(Verb::post, {"api", "transfers", "knock"})) return knock(s, b);
  if (is(Verb::post, {"api", "auth", "logout"})) return logout(req, s);
  return error_reply(404, "not found");
}

// ---- sign-in ----

// An expired sign-in is kept a while, so that a late poll still hears "expired".
Result<void> Api::forget_expired_sign_ins() {
  // The cutoff passed is now minus kExpiredSignInKept, so expired entries linger for that long
  // before removal.
  return store_.expire_sign_ins(now_secs() - limit::kExpiredSignInKept.count());
}

Result<ApiResponse> Api::start_sign_in(const json::Document& body) {
  // Every field is validated before any store access, so a bad request costs no store work and
  // returns 400.
  auto fields = [&]() -> Result<PendingSignIn> {
    TARVO_TRY(o, json::as_object(json::root_value(body)));
    PendingSignIn p;
    TARVO_TRY(endpoint_id, o.req<std::string>("endpoint_id"));
    TARVO_TRY(device_name, o.req<std::string>("device_name"));
    TARVO_TRY(platform, o.req<std::string>("platform"));
    TARVO_CHECK(within("device_name", device_name, limit::kNameBytes));
    TARVO_CHECK(within("platform", platform, limit::kNameBytes));
    auto id = net::EndpointId::parse(endpoint_id);
    if (!id) return Error::msg("invalid endpoint_id: {}", id.error().message());
    // The id is stored as EndpointId formats it, which is the form publish_addr later compares
    // against the session's device id.
    p.endpoint_id = id->to_string();
    p.device_name = std::move(device_name);
    p.platform = std::move(platform);
    return p;
  }();
  if (!fields) return error_reply(400, fields.error().message());
  // Expired entries are purged first so that stale sign-ins do not hold places under
  // kPendingSignIns, a limit shared by all callers.
  TARVO_CHECK(forget_expired_sign_ins());
  TARVO_TRY(waiting, store_.sign_in_count());
  if (waiting >= limit::kPendingSignIns)
    return error_reply(429, "too many sign-ins are waiting; try again in a few minutes");
  // The device code goes out only in this reply; the row keeps its hash, which poll_sign_in looks
  // up.
  const std::string device_code = random_secret();
  PendingSignIn p = std::move(*fields);
  p.code_hash = secret_hash(device_code);
  p.user_code = random_user_code();
  p.expires_at = now_secs() + static_cast<std::int64_t>(options_.sign_in_expires_in);
  p.status = "pending";
  TARVO_CHECK(store_.add_sign_in(p));
  json::OrderedJson j;
  j["device_code"] = device_code;
  j["user_code"] = p.user_code;
  // The user code rides in the query, so verify_page shows the form already filled in.
  j["verification_url"] = public_base_ + "/verify?user_code=" + p.user_code;
  j["interval_secs"] = options_.sign_in_interval_secs;
  j["expires_in"] = options_.sign_in_expires_in;
  return json_reply(j);
}

Result<ApiResponse> Api::poll_sign_in(const json::Document& body) {
  auto code = [&]() -> Result<std::string> {
    TARVO_TRY(o, json::as_object(json::root_value(body)));
    return o.req<std::string>("device_code");
  }();
  if (!code) return error_reply(400, code.error().message());
  TARVO_TRY(found, store_.sign_in_by_code_hash(secret_hash(*code)));
  if (!found) return error_reply(404, "unknown device code");
  const PendingSignIn& p = *found;
  json::OrderedJson j;
  // Expiry is checked before the status, so even an approved sign-in that has expired answers
  // "expired"; expires_at equal to now counts as expired. The row is deleted, so the next poll
  // gets 404.
  if (p.expires_at <= now_secs()) {
    TARVO_CHECK(store_.delete_sign_in(p.code_hash));
    j["status"] = "expired";
    return json_reply(j);
  }
  if (p.status != "approved" || !p.email) {
    j["status"] = p.status;  // "pending" or "denied"
    // A denial is reported once and then deleted, so later polls get 404.
    if (p.status == "denied") TARVO_CHECK(store_.delete_sign_in(p.code_hash));
    return json_reply(j);
  }
  // Checked again here, in the transaction that writes: between approval and poll another
  // sign-in may have taken the device or the account's last free place. A device is never moved.
  TARVO_TRY(existing, store_.user_by_email(*p.email));
  TARVO_TRY(owner, store_.device_owner(p.endpoint_id));
  // Refused when the device already belongs to someone other than the approved account. When the
  // account exists and this device is new to it, the device limit decides: with max_devices 3 and
  // three devices already, the sign-in is denied. A re-sign-in of a device the account already
  // owns passes.
  bool refused = owner && (!existing || *owner != existing->id);
  if (existing && !owner) {
    TARVO_TRY(devices, store_.device_count(existing->id));
    refused = devices >= options_.limits.max_devices;
  }
  if (refused) {
    TARVO_CHECK(store_.delete_sign_in(p.code_hash));
    j["status"] = "denied";
    return json_reply(j);
  }
  // The name is used only when the account is created.
  TARVO_TRY(user, store_.find_or_create_user(*p.email, p.name.value_or("")));
  TARVO_TRY(registered, store_.register_device(p.endpoint_id, user.id, p.device_name, p.platform));
  // Returned as an Error rather than a reply, so the commit is never reached and the request ends
  // in a 500.
  if (!registered) return Error::msg("device {} belongs to another account", p.endpoint_id);
  // The token is made now and handed out once; only its hash is kept.
  const std::string token = random_secret();
  TARVO_CHECK(store_.add_session(secret_hash(token), Session{user.id, p.endpoint_id}));
  TARVO_CHECK(store_.delete_sign_in(p.code_hash));
  // The account's other devices hear of the change; the device just signed in is left out.
  push_to_user(user.id, core::directory_event_to_json(ev::DevicesChanged{}), p.endpoint_id);
  j["status"] = "approved";
  j["token"] = token;
  j["user"] = core::user_info_to_json(user);
  j["device_id"] = p.endpoint_id;
  return json_reply(j);
}

Result<ApiResponse> Api::verify_page(const ApiRequest& req) {
  auto q = req.target.find('?');
  auto fields = parse_form(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));
  // A code that is not UTF-8 is not echoed into the page, and the form starts empty.
  const std::string code = is_utf8(fields["user_code"]) ? fields["user_code"] : "";
  return html_reply(200, render_verify_form(code, ""));
}

Result<ApiResponse> Api::verify_submit(const ApiRequest& req) {
  auto fields = parse_form(req.body);
  for (const auto& [key, value] : fields)
    if (!is_utf8(key) || !is_utf8(value))
      return html_reply(400, render_verify_form("", "The form holds text that is not UTF-8."));
  // People type codes in any case and with stray spaces.
  std::string code;
  // Spaces are removed and letters upper-cased, so "ab cd" is looked up as "ABCD".
  for (char c : fields["user_code"])
    if (c != ' ') code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string email = normalize_email(fields["email"]);
  const std::string name = fields["name"];
  const std::string decision = fields["decision"];
  TARVO_CHECK(forget_expired_sign_ins());
  TARVO_TRY(found, store_.sign_in_by_user_code(code));
  // Only a pending sign-in that has not expired can be decided; the same page answers the unknown,
  // expired and already-decided cases alike.
  if (!found || found->status != "pending" || found->expires_at <= now_secs())
    return html_reply(404,
                      render_verify_form(code, "This code is unknown, expired or already used."));
  // A denial is taken before the e-mail and name are checked, so denying needs neither.
  if (decision == "deny") {
    TARVO_CHECK(store_.deny_sign_in(found->code_hash));
    return html_reply(200, render_verify_result("Sign-in denied. The device was not signed in."));
  }
  if (decision != "approve")
    return html_reply(400, render_verify_form(code, "Choose approve or deny."));
  if (email.empty() || email.find('@') == std::string::npos || name.empty())
    return html_reply(400, render_verify_form(code, "Enter your e-mail address and your name."));
  if (email.size() > limit::kNameBytes || name.size() > limit::kNameBytes)
    return html_reply(400, render_verify_form(code, fmt::format("The e-mail address and the name "
                                                                "may be at most {} bytes each.",
                                                                limit::kNameBytes)));
  TARVO_TRY(user, store_.user_by_email(email));
  TARVO_TRY(owner, store_.device_owner(found->endpoint_id));
  // The same ownership and device-limit rules that poll_sign_in applies again when the token is
  // issued.
  if (owner && (!user || *owner != user->id))
    return html_reply(409,
                      render_verify_form(code, "This device is signed in to another account."));
  if (user && !owner) {
    TARVO_TRY(devices, store_.device_count(user->id));
    if (devices >= options_.limits.max_devices)
      return html_reply(409, render_verify_form(code, fmt::format("This account already has {} "
                                                                  "devices, the most it may have.",
                                                                  devices)));
  }
  TARVO_CHECK(store_.approve_sign_in(found->code_hash, email, name));
  return html_reply(200, render_verify_result("Approved. You can return to Tarvo."));
}

Result<ApiResponse> Api::logout(const ApiRequest& req, const Session& s) {
  auto token = bearer_token(req.authorization);
  // *token relies on route having authenticated this same Authorization header, so a token is
  // present.
  TARVO_CHECK(store_.delete_session(secret_hash(*token)));
  // A signed-out device leaves the account, so that it can sign in to another one.
  TARVO_CHECK(store_.delete_device(s.device_id));
  // The device's socket is closed only after the deletion is committed.
  after_commit([this, id = s.device_id] { hub_.close_device(id); });
  push_to_user(s.user_id, core::directory_event_to_json(ev::DevicesChanged{}));
  return ok_reply();
}

// ---- account and devices ----

Result<std::vector<core::DeviceInfo>> Api::devices_with_presence(const std::string& user_id) {
  TARVO_TRY(devices, store_.devices_of(user_id));
  // Online state comes from the hub's live sockets, not from the store.
  for (auto& d : devices) d.online = hub_.online(d.id);
  return devices;
}

Result<ApiResponse> Api::me(const Session& s) {
  TARVO_TRY(user, store_.user_by_id(s.user_id));
  // A session whose account row is gone is answered like a bad token.
  if (!user) return error_reply(401, "missing or invalid session token");
  TARVO_TRY(devices, devices_with_presence(s.user_id));
  TARVO_TRY(usage, store_.usage(s.user_id, current_month()));
  json::OrderedJson j;
  j["user"] = core::user_info_to_json(*user);
  j["device_id"] = s.device_id;
  j["devices"] = json::OrderedJson::array();
  for (const auto& d : devices) j["devices"].push_back(core::device_info_to_json(d));
  j["limits"] = core::limits_to_json(options_.limits);
  j["usage"] = core::usage_to_json(usage);
  j["relays"] = options_.relays;
  // Every reply from this handler sends false here.
  j["relay_blocked"] = false;
  return json_reply(j);
}

Result<ApiResponse> Api::publish_addr(const Session& s, const json::Document& body) {
  auto addr = [&]() -> Result<net::PeerAddr> {
    TARVO_TRY(o, json::as_object(json::root_value(body)));
    return o.req<net::PeerAddr>("addr");
  }();
  if (!addr) return error_reply(400, addr.error().message());
  // A device publishes its own address only.
  if (addr->id.to_string() != s.device_id)
    return error_reply(403, "the address is not this device's");
  // The limit is applied to the re-serialised compact form that is stored, not to the request
  // text.
  const std::string text = core::compact_json(core::peer_addr_to_json(*addr));
  if (auto fits = within("addr", text, limit::kAddrBytes); !fits)
    return error_reply(400, fits.error().message());
  TARVO_CHECK(store_.set_device_addr(s.device_id, text));
  return ok_reply();
}

Result<ApiResponse> Api::rename_device(const Session& s, const json::Document& body) {
  auto name = [&]() -> Result<std::string> {
    TARVO_TRY(o, json::as_object(json::root_value(body)));
    TARVO_TRY(text, o.req<std::string>("name"));
    TARVO_CHECK(within("name", text, limit::kNameBytes));
    return text;
  }();
  if (!name) return error_reply(400, name.error().message());
  TARVO_CHECK(store_.rename_device(s.device_id, *name));
  push_to_user(s.user_id, core::directory_event_to_json(ev::DevicesChanged{}));
  return ok_reply();
}

Result<ApiResponse> Api::delete_device(const Session& s, const std::string& device_id) {
  TARVO_TRY(owner, store_.device_owner(device_id));
  // A device of another account and a missing device answer alike, so the reply does not reveal
  // whether the device exists.
  if (!owner || *owner != s.user_id) return error_reply(404, "no such device");
  TARVO_CHECK(store_.delete_device(device_id));
  after_commit([this, device_id] { hub_.close_device(device_id); });
  push_to_user(s.user_id, core::directory_event_to_json(ev::DevicesChanged{}));
  return ok_reply();
}

// Yields "own", "contact" for an accepted contact, or empty for everything else, including a
// missing device, a pending request or a block.
Result<std::string> Api::relation(const std::string& user_id, const std::string& device_id) {
  TARVO_TRY(owner, store_.device_owner(device_id));
  if (!owner) return std::string();
  if (*owner == user_id) return std::string("own");
  TARVO_TRY(c, store_.contact(user_id, *owner));
  if (c && c->status == "accepted") return std::string("contact");
  return std::string();
}

Result<ApiResponse> Api::resolve_device(const Session& s, const std::string& device_id) {
  TARVO_TRY(rel, relation(s.user_id, device_id));
  // Only the owner and contacts learn who a device belongs to.
  if (rel.empty()) return error_reply(404, "unknown device");
  TARVO_TRY(device, store_.device(device_id));
  TARVO_TRY(owner_id, store_.device_owner(device_id));
  TARVO_TRY(owner, store_.user_by_id(*owner_id));
  // A device or owner row that vanished after the relation check answers 404 as well.
  if (!device || !owner) return error_reply(404, "unknown device");
  device->online = hub_.online(device->id);
  json::OrderedJson j;
  j["device"] = core::device_info_to_json(*device);
  j["user"] = core::user_info_to_json(*owner);
  j["relation"] = rel;
  return json_reply(j);
}

// ---- contacts ----

Result<ApiResponse> Api::contacts(const Session& s) {
  TARVO_TRY(rows, store_.contacts_of(s.user_id));
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& row : rows) {
    TARVO_TRY(other, store_.user_by_id(row.other_id));
    // Rows whose other account no longer exists are skipped.
    if (!other) continue;
    json::OrderedJson c;
    c["user"] = core::user_info_to_json(*other);
    c["status"] = row.status;
    // The note is sent as JSON null when absent, so the key is always present.
    c["note"] = row.note ? json::OrderedJson(*row.note) : json::OrderedJson(nullptr);
    c["devices"] = json::OrderedJson::array();
    // Devices are disclosed to accepted contacts only.
    if (row.status == "accepted") {
      TARVO_TRY(devices, devices_with_presence(row.other_id));
      for (const auto& d : devices) c["devices"].push_back(core::device_info_to_json(d));
    }
    list.push_back(std::move(c));
  }
  json::OrderedJson j;
  j["contacts"] = std::move(list);
  return json_reply(j);
}

Result<ApiResponse> Api::request_contact(const Session& s, const json::Document& body) {
  struct Fields {
    std::string email;
    std::optional<std::string> note;
  };
  auto fields = [&]() -> Result<Fields> {
    TARVO_TRY(o, json::as_object(json::root_value(body)));
    TARVO_TRY(email, o.req<std::string>("email"));
    TARVO_TRY(note, o.opt<std::string>("note"));
    TARVO_CHECK(within("email", email, limit::kNameBytes));
    if (note) TARVO_CHECK(within("note", *note, limit::kNoteBytes));
    return Fields{std::move(email), std::move(note)};
  }();
  if (!fields) return error_reply(400, fields.error().message());
  TARVO_TRY(me, store_.user_by_id(s.user_id));
  TARVO_TRY(other, store_.user_by_email(fields->email));
  if (!me) return error_reply(401, "missing or invalid session token");
  if (!other) return error_reply(404, "no account with that e-mail address");
  if (other->id == me->id) return error_reply(400, "you cannot add yourself as a contact");
  TARVO_TRY(mine, store_.contact(me->id, other->id));
  TARVO_TRY(theirs, store_.contact(other->id, me->id));
  if (mine && mine->status == "accepted") return error_reply(409, "already a contact");
  if (mine && mine->status == "blocked") return error_reply(409, "you have blocked this user");
  if (theirs && theirs->status == "blocked") return ok_reply();  // told nothing about the block
  // Requesting someone who has already asked you accepts their request instead of adding a second
  // one.
  if (mine && mine->status == "pending_in") return contact_action(s, other->id, "accept");
  // The limits apply only to a new request; repeating a request that is still pending_out rewrites
  // both rows and the note without being counted.
  if (!mine) {
    TARVO_TRY(waiting_out, store_.contact_count(me->id, "pending_out"));
    if (waiting_out >= limit::kPendingOut)
      return error_reply(429, fmt::format("you have {} contact requests waiting for an answer, "
                                          "the most there may be",
                                          waiting_out));
    TARVO_TRY(waiting_in, store_.contact_count(other->id, "pending_in"));
    if (waiting_in >= limit::kPendingIn)
      return error_reply(429, "this user has too many contact requests waiting");
  }
  // One row per side: pending_out for the asker and pending_in for the one asked, both carrying
  // the note.
  TARVO_CHECK(store_.set_contact(me->id, other->id, "pending_out", fields->note));
  TARVO_CHECK(store_.set_contact(other->id, me->id, "pending_in", fields->note));
  push_to_user(other->id, core::directory_event_to_json(ev::ContactRequest{*me, fields->note}));
  push_to_user(me->id, contact_updated(other->id, "pending_out"));
  return ok_reply();
}

Result<ApiResponse> Api::contact_action(const Session& s, const std::string& other_id,
                                        const std::string& action) {
  TARVO_TRY(other, store_.user_by_id(other_id));
  if (!other) return error_reply(404, "no such user");
  TARVO_TRY(mine, store_.contact(s.user_id, other_id));
  const std::string status = mine ? mine->status : "";
  if (action == "accept") {
    if (status != "pending_in") return error_reply(409, "no contact request from this user");
    // The note of the request is kept on both accepted rows.
    TARVO_CHECK(store_.set_contact(s.user_id, other_id, "accepted", mine->note));
    TARVO_CHECK(store_.set_contact(other_id, s.user_id, "accepted", mine->note));
    push_to_user(s.user_id, contact_updated(other_id, "accepted"));
    push_to_user(other_id, contact_updated(s.user_id, "accepted"));
    return ok_reply();
  }
  if (action == "remove" && status == "blocked") {
    // Lifting a block: the other side has no row of its own by now.
    TARVO_CHECK(store_.delete_contact(s.user_id, other_id));
    push_to_user(s.user_id, contact_updated(other_id, "removed"));
    return ok_reply();
  }
  if (action == "decline" || action == "remove") {
    if (action == "decline" && status != "pending_in")
      return error_reply(409, "no contact request from this user");
    // "remove" also withdraws one's own pending_out request; with no row or with one's own block
    // there is nothing to remove.
    if (status.empty() || status == "blocked") return error_reply(404, "not a contact");
    TARVO_CHECK(store_.delete_contact(s.user_id, other_id));
    TARVO_TRY(theirs, store_.contact(other_id, s.user_id));
    // The other side's block row is left in place, so removing a contact never lifts their block.
    if (theirs && theirs->status != "blocked") {
      TARVO_CHECK(store_.delete_contact(other_id, s.user_id));
      push_to_user(other_id, contact_updated(s.user_id, "removed"));
    }
    push_to_user(s.user_id, contact_updated(other_id, "removed"));
    return ok_reply();
  }
  if (action == "block") {
    if (other_id == s.user_id) return error_reply(400, "you cannot block yourself");
    // The own row becomes "blocked" and its note is dropped; the other side's row is removed
    // unless it is itself a block, so each side's block stays independent.
    TARVO_CHECK(store_.set_contact(s.user_id, other_id, "blocked", std::nullopt));
    TARVO_TRY(theirs, store_.contact(other_id, s.user_id));
    if (theirs && theirs->status != "blocked") {
      TARVO_CHECK(store_.delete_contact(other_id, s.user_id));
      push_to_user(other_id, contact_updated(s.user_id, "removed"));
    }
    push_to_user(s.user_id, contact_updated(other_id, "blocked"));
    return ok_reply();
  }
  return error_reply(400, fmt::format("unknown contact action `{}`", action));
}

// ---- transfers ----

Result<ApiResponse> Api::report_transfer(const Session& s, const json::Document& body) {
  auto report = [&]() -> Result<core::TransferReport> {
    TARVO_TRY(o, json::as_object(json::root_value(body)));
    core::TransferReport r;
    TARVO_TRY(transfer_id, o.req<std::string>("transfer_id"));
    TARVO_TRY(direction, o.req<std::string>("direction"));
    TARVO_TRY(peer_device, o.req<std::string>("peer_device"));
    TARVO_TRY(bytes, o.req<std::uint64_t>("bytes"));
    TARVO_TRY(relayed, o.req<std::uint64_t>("relayed_bytes"));
    TARVO_TRY(files, o.req<std::uint32_t>("files"));
    TARVO_TRY(status, o.req<std::string>("status"));
    TARVO_TRY(started_at, o.req<std::uint64_t>("started_at"));
    TARVO_TRY(finished_at, o.req<std::uint64_t>("finished_at"));
    TARVO_TRY(root_name, o.req<std::string>("root_name"));
    // The four short identifiers share the name limit; root_name gets the longer note limit.
    for (auto [key, value] : {std::pair{"transfer_id", &transfer_id},
                              {"direction", &direction},
                              {"peer_device", &peer_device},
                              {"status", &status}})
      TARVO_CHECK(within(key, *value, limit::kNameBytes));
    TARVO_CHECK(within("root_name", root_name, limit::kNoteBytes));
    return core::TransferReport{transfer_id, direction, peer_device, bytes,       relayed,
                                files,       status,    started_at,  finished_at, root_name};
  }();
  if (!report) return error_reply(400, report.error().message());
  // The rate is checked only after validation, so malformed reports use none of the device's
  // budget.
  if (!report_rate_.allow(s.device_id)) return error_reply(429, "too many transfer reports");
  TARVO_CHECK(store_.add_report(s, *report, current_month(), limit::kReportsKept));
  return ok_reply();
}

Result<ApiResponse> Api::knock(const Session& s, const json::Document& body) {
  struct Fields {
    std::string device_id;
    std::string root_name;
    std::uint64_t total_bytes;
  };
  auto k = [&]() -> Result<Fields> {
    TARVO_TRY(o, json::as_object(json::root_value(body)));
    TARVO_TRY(device_id, o.req<std::string>("device_id"));
    TARVO_TRY(root_name, o.req<std::string>("root_name"));
    TARVO_TRY(total_bytes, o.req<std::uint64_t>("total_bytes"));
    TARVO_CHECK(within("root_name", root_name, limit::kNoteBytes));
    return Fields{std::move(device_id), std::move(root_name), total_bytes};
  }();
  if (!k) return error_reply(400, k.error().message());
  // A knock reaches only one's own devices and accepted contacts' devices; anything else answers
  // as an unknown device.
  TARVO_TRY(rel, relation(s.user_id, k->device_id));
  if (rel.empty()) return error_reply(404, "unknown device");
  // The event text is built now from the session and request, and pushed to that single device
  // only once the request has committed.
  after_commit([this, id = k->device_id,
                text = event_text(ev::Knock{s.device_id, s.user_id, k->root_name,
                                            k->total_bytes})] { hub_.push(id, text); });
  return ok_reply();
}

// ---- presence ----

void Api::push_to_user(const std::string& user_id, const json::OrderedJson& event,
                       const std::string& except_device) {
  // A store error here means the event is not sent at all; the device list is read now, inside the
  // transaction, not at push time.
  auto devices = store_.devices_of(user_id);
  if (!devices) return;
  std::vector<std::string> ids;
  for (const auto& d : *devices)
    if (d.id != except_device) ids.push_back(d.id);
  // The event is serialised once and the same text goes to every device.
  after_commit([this, ids = std::move(ids), text = core::compact_json(event)] {
    for (const auto& id : ids) hub_.push(id, text);
  });
}

// The owner's other devices get the event, and so does every device of each accepted contact.
void Api::push_presence(const Session& s, bool online) {
  auto event = core::directory_event_to_json(ev::Presence{s.user_id, s.device_id, online});
  push_to_user(s.user_id, event, s.device_id);
  auto rows = store_.contacts_of(s.user_id);
  if (!rows) return;
  for (const auto& row : *rows)
    if (row.status == "accepted") push_to_user(row.other_id, event);
}

void Api::socket_opened(const Session& s, std::shared_ptr<PushTarget> conn) {
  // Presence is announced only when hub_.add returns true.
  if (hub_.add(s.device_id, std::move(conn))) push_presence(s, true);
}

void Api::socket_closed(const Session& s, const PushTarget* conn) {
  // When hub_.remove returns false, nothing is recorded or announced.
  if (!hub_.remove(s.device_id, conn)) return;
  (void)store_.set_last_seen(s.device_id, now_secs());
  push_presence(s, false);
}

}  // namespace tarvo::directory

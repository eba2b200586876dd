/*
 * Talks to the directory's HTTP API and turns its replies into records. Every call goes through
 * request_text, which joins the base URL with the path, attaches the current client token, sets
 * one deadline for the whole exchange and turns a non-success status into an error carrying the
 * server's error text. decode then reads the body with a record reader and names the path in any
 * failure. Calls whose reply is not needed go through call_ignoring_reply, which still requires
 * the body to parse as JSON. The token can be replaced at any time under token_mutex_, and each
 * request reads it once when it starts.
 */
#include "tarvo/core/directory/client.hpp"

#include "tarvo/core/directory/compact_json.hpp"
#include "tarvo/core/directory/path_segment.hpp"
#include "tarvo/core/directory/text_utf8.hpp"
#include "tarvo/core/http/http_request.hpp"

#include "tarvo/base/async/time.hpp"

#include <mutex>

namespace tarvo::core {

namespace json = base::json;
using base::Error;
using base::Result;
using base::Task;
using Method = DirectoryClient::Method;

namespace {

// No reply of the directory comes near this; it only bounds what a broken server can make us hold.
constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

// The reply text read as a record, under "decoding response of {path}".
template <typename T, typename Reader>
Result<T> decode(const Result<std::string>& text, const std::string& path, Reader read) {
  // A failed request passes through unchanged, without the decoding context.
  if (!text) return text.error();
  auto r = read(*text);
  // Only reader failures get the "decoding response of" context.
  if (!r) return std::move(r).error().context(fmt::format("decoding response of {}", path));
  return std::move(*r);
}

}  // namespace

DirectoryClient::DirectoryClient(std::string base, std::optional<std::string> token,
                                 boost::asio::ssl::context tls,
                                 std::chrono::steady_clock::duration timeout)
    : base_(std::move(base)), timeout_(timeout), tls_(std::move(tls)), token_(std::move(token)) {}

Result<std::shared_ptr<DirectoryClient>> DirectoryClient::create(
    std::string_view api_base, std::optional<std::string> token,
    std::chrono::steady_clock::duration timeout) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  // One TLS context is made per client and passed to every request.
  TARVO_TRY(tls, make_tls_client_context());
  return std::make_shared<DirectoryClient>(std::string(api_base), std::move(token),
                                           std::move(tls), timeout);
}

std::optional<std::string> DirectoryClient::client_token() const {
  // A shared lock lets requests read concurrently; returning a copy means a later set_client_token
  // does not change a request already built.
  std::shared_lock lock(token_mutex_);
  return token_;
}

void DirectoryClient::set_client_token(std::optional<std::string> token) {
  std::unique_lock lock(token_mutex_);
  token_ = std::move(token);
}

Task<Result<std::string>> DirectoryClient::request_text(Method method, std::string path,
                                                        std::optional<json::OrderedJson> body) {
  // Taken before URL parsing and sending, so timeout_ bounds the whole exchange, reply included.
  const auto deadline = base::Clock::now() + timeout_;
  // The inner task lets TARVO_CO_TRY return a URL error early, and the context added below covers
  // URL and transport failures alike.
  auto sent = co_await [&]() -> Task<Result<HttpReply>> {
    TARVO_CO_TRY(url, parse_url(base_ + path));
    HttpCall call{method, std::move(url), client_token(), std::nullopt};
    if (body) call.json_body = compact_json(*body);
    co_return co_await http_request(tls_, std::move(call), deadline, {kReplyLimit});
  }();
  if (!sent) co_return std::move(sent).error().context(fmt::format("calling {}", path));
  // Made valid UTF-8 before use, both for successful bodies and error messages.
  std::string text = to_valid_utf8(sent->text());
  if (sent->ok()) co_return text;
  const unsigned status = sent->status;
  // If the body reads as an error record, its "error" text is used, otherwise the raw text: a 401
  // on /api/me with {"error":"bad token"} gives "401 /api/me: bad token" of kind unauthorized;
  // every other status gives kind other.
  auto api = read_api_error(text);
  const std::string& message = api ? api->error : text;
  co_return Error(fmt::format("{} {}: {}", status, path, message),
                  status == 401 ? base::ErrorKind::unauthorized : base::ErrorKind::other);
}

Task<Result<json::Json>> DirectoryClient::send_request(Method method, std::string path,
                                                       std::optional<json::OrderedJson> body) {
  auto text = co_await request_text(method, path, std::move(body));
  // Any successful reply must parse as JSON; its root value is returned.
  co_return decode<json::Json>(text, path, [](const std::string& t) -> Result<json::Json> {
    TARVO_TRY(doc, json::Document::parse(t));
    return doc.root();
  });
}

Task<Result<void>> DirectoryClient::call_ignoring_reply(Method method, std::string path,
                                                        std::optional<json::OrderedJson> body) {
  auto reply = co_await send_request(method, std::move(path), std::move(body));
  // A parse or request error is returned; a parsed body is discarded.
  if (!reply) co_return std::move(reply).error();
  co_return base::Ok{};
}

Task<Result<DeviceAuthStarted>> DirectoryClient::start_device_auth(std::string endpoint_id,
                                                                   std::string device_name,
                                                                   std::string platform) {
  // Kept as a named string because decode names it in its error context.
  const std::string path = "/api/auth/device/start";
  json::OrderedJson body;
  body["endpoint_id"] = std::move(endpoint_id);
  body["device_name"] = std::move(device_name);
  body["platform"] = std::move(platform);
  auto text = co_await request_text(Method::post, path, std::move(body));
  co_return decode<DeviceAuthStarted>(text, path, read_device_auth_started);
}

Task<Result<std::optional<Poll>>> DirectoryClient::poll_device_auth(std::string device_code) {
  const std::string path = "/api/auth/device/poll";
  json::OrderedJson body;
  body["device_code"] = std::move(device_code);
  auto text = co_await request_text(Method::post, path, std::move(body));
  TARVO_CO_TRY(poll, decode<Poll>(text, path, read_poll));
  // Pending gives an empty optional so the caller can poll again; approved returns the record; any
  // other status becomes an error, e.g. "device auth expired" for "expired".
  if (poll.status == "pending") co_return std::optional<Poll>{};
  if (poll.status == "approved") co_return std::optional<Poll>(std::move(poll));
  co_return Error::msg("device auth {}", poll.status);
}

Task<Result<MeResponse>> DirectoryClient::me() {
  const std::string path = "/api/me";
  auto text = co_await request_text(Method::get, path, std::nullopt);
  co_return decode<MeResponse>(text, path, read_me_response);
}

Task<Result<void>> DirectoryClient::publish_addr(net::PeerAddr addr) {
  json::OrderedJson body;
  body["addr"] = peer_addr_to_json(addr);
  co_return co_await call_ignoring_reply(Method::post, "/api/devices/addr", std::move(body));
}

Task<Result<void>> DirectoryClient::rename_device(std::string name) {
  json::OrderedJson body;
  body["name"] = std::move(name);
  co_return co_await call_ignoring_reply(Method::post, "/api/devices/rename", std::move(body));
}

Task<Result<void>> DirectoryClient::delete_device(std::string device_id) {
  // The id goes through encode_path_segment before it is joined into the path.
  co_return co_await call_ignoring_reply(
      Method::delete_, "/api/devices/" + encode_path_segment(device_id), std::nullopt);
}

Task<Result<std::vector<ContactInfo>>> DirectoryClient::contacts() {
  const std::string path = "/api/contacts";
  auto text = co_await request_text(Method::get, path, std::nullopt);
  TARVO_CO_TRY(reply, decode<ContactsResponse>(text, path, read_contacts_response));
  co_return std::move(reply.contacts);
}

Task<Result<void>> DirectoryClient::request_contact(std::string email,
                                                    std::optional<std::string> note) {
  json::OrderedJson body;
  body["email"] = std::move(email);
  // An absent note is sent as JSON null, so the "note" key is always present.
  body["note"] = note ? json::OrderedJson(std::move(*note)) : json::OrderedJson(nullptr);
  co_return co_await call_ignoring_reply(Method::post, "/api/contacts/request", std::move(body));
}

Task<Result<void>> DirectoryClient::contact_action(std::string user_id, std::string action) {
  // The user id and the action are encoded as separate path segments.
  co_return co_await call_ignoring_reply(
      Method::post,
      "/api/contacts/" + encode_path_segment(user_id) + "/" + encode_path_segment(action),
      std::nullopt);
}

Task<Result<ResolvedDevice>> DirectoryClient::resolve_device(std::string device_id) {
  // path is built once and reused for the request and the decoding context.
  const std::string path = "/api/devices/" + encode_path_segment(device_id) + "/resolve";
  auto text = co_await request_text(Method::get, path, std::nullopt);
  co_return decode<ResolvedDevice>(text, path, read_resolved_device);
}

Task<Result<void>> DirectoryClient::report_transfer(TransferReport report) {
  // The body comes whole from transfer_report_to_json.
  co_return co_await call_ignoring_reply(Method::post, "/api/transfers/report",
                                         transfer_report_to_json(report));
}

Task<Result<void>> DirectoryClient::knock(std::string device_id, std::string root_name,
                                          std::uint64_t total_bytes) {
  json::OrderedJson body;
  body["device_id"] = std::move(device_id);
  body["root_name"] = std::move(root_name);
  // Sent as a JSON number, from the unsigned 64-bit value.
  body["total_bytes"] = total_bytes;
  co_return co_await call_ignoring_reply(Method::post, "/api/transfers/knock", std::move(body));
}

Task<Result<std::vector<std::string>>> DirectoryClient::relays() {
  const std::string path = "/api/relays";
  auto text = co_await request_text(Method::get, path, std::nullopt);
  // Only the relays list of the reply is returned.
  TARVO_CO_TRY(reply, decode<R>(text, path, read_relays_response));
  co_return std::move(reply.relays);
}

Task<Result<void>> DirectoryClient::logout() {
  // Sent with no body; the reply must still parse as JSON.
  co_return co_await call_ignoring_reply(Method::post, "/api/auth/logout", std::nullopt);
}

}  // namespace tarvo::core

#pragma once
// The one client of the directory service: every call is one request and one reply under the same
// rule (bearer token, compact JSON body, 20 s in all, no retry, no redirect) and the same three
// error forms: "calling {path}", "decoding response of {path}" and "{status} {path}: {message}".

#include "tarvo/core/directory/auth_records.hpp"
#include "tarvo/core/directory/records.hpp"
#include "tarvo/core/directory/transfer_report.hpp"

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/strict_json.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tarvo::core {

class DirectoryClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{20};
  using Method = boost::beast::http::verb;

  // Trims every trailing "/" of the base. Fails only when TLS cannot be set up.
  static base::Result<std::shared_ptr<DirectoryClient>> create(
      std::string_view api_base, std::optional<std::string> token,
      std::chrono::steady_clock::duration timeout = kRequestTimeout);

  const std::string& base() const { return base_; }
  std::optional<std::string> client_token() const;
  void set_client_token(std::optional<std::string> token);
  // The TLS settings the presence socket shares with the requests.
  boost::asio::ssl::context& tls_context() { return tls_; }

  // The request rule; the reply is any one JSON value.
  base::Task<base::Result<base::json::Json>> send_request(
      Method method, std::string path, std::optional<base::json::OrderedJson> body);

  base::Task<base::Result<DeviceAuthStarted>> start_device_auth(std::string endpoint_id,
                                                                std::string device_name,
                                                                std::string platform);
  // nullopt while the sign-in is pending; the record once approved.
  base::Task<base::Result<std::optional<Poll>>> poll_device_auth(std::string device_code);
  base::Task<base::Result<MeResponse>> me();
  base::Task<base::Result<void>> publish_addr(net::PeerAddr addr);
  base::Task<base::Result<void>> rename_device(std::string name);
  base::Task<base::Result<void>> delete_device(std::string device_id);
  base::Task<base::Result<std::vector<ContactInfo>>> contacts();
  base::Task<base::Result<void>> request_contact(std::string email, std::optional<std::string> note);
  base::Task<base::Result<void>> contact_action(std::string user_id, std::string action);
  base::Task<base::Result<ResolvedDevice>> resolve_device(std::string device_id);
  base::Task<base::Result<void>> report_transfer(TransferReport report);
  base::Task<base::Result<void>> knock(std::string device_id, std::string root_name,
                                       std::uint64_t total_bytes);
  base::Task<base::Result<std::vector<std::string>>> relays();
  base::Task<base::Result<void>> logout();

  DirectoryClient(std::string base, std::optional<std::string> token,
                  boost::asio::ssl::context tls, std::chrono::steady_clock::duration timeout);

 private:
  // The 2xx reply body, or the send failure or status error.
  base::Task<base::Result<std::string>> request_text(Method method, std::string path,
                                                     std::optional<base::json::OrderedJson> body);
  // A call whose reply is any JSON value, dropped.
  base::Task<base::Result<void>> call_ignoring_reply(Method method, std::string path,
                                                     std::optional<base::json::OrderedJson> body);

  const std::string base_;
  const std::chrono::steady_clock::duration timeout_;
  boost::asio::ssl::context tls_;
  mutable std::shared_mutex token_mutex_;
  std::optional<std::string> token_;
};

}  // namespace tarvo::core

#pragma once
// The directory's HTTP API: the fourteen endpoints, the sign-in verification page, and the
// pushes to presence sockets that the endpoints cause. Runs on the service's one thread.

#include "hub.hpp"
#include "report_rate.hpp"
#include "store.hpp"

#include "tarvo/base/strict_json.hpp"
#include "tarvo/directory/service_options.hpp"

#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::directory {

struct ApiRequest {
  boost::beast::http::verb method;
  std::string target;  // path and query as they came
  std::optional<std::string> authorization;
  std::string content_type;
  std::string body;
};

struct DownloadFile;

struct ApiResponse {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
  // When set, the body instead: an open file, sent from disk in pieces.
  std::shared_ptr<DownloadFile> file;
};

class Api {
 public:
  Api(Store& store, Hub& hub, const ServiceOptions& options, std::string public_base);

  // Runs the request in one transaction; its pushes go out once it is committed.
  ApiResponse handle(const ApiRequest& req);

  // The session of a bearer token, for the presence socket's handshake.
  std::optional<Session> authenticate(const std::optional<std::string>& authorization);
  void socket_opened(const Session& s, std::shared_ptr<PushTarget> conn);
  void socket_closed(const Session& s, const PushTarget* conn);

 private:
  base::Result<ApiResponse> atomically(const ApiRequest& req);
  base::Result<ApiResponse> route(const ApiRequest& req);

  base::Result<void> forget_expired_sign_ins();
  base::Result<ApiResponse> start_sign_in(const base::json::Document& body);
  base::Result<ApiResponse> poll_sign_in(const base::json::Document& body);
  base::Result<ApiResponse> verify_page(const ApiRequest& req);
  base::Result<ApiResponse> verify_submit(const ApiRequest& req);
  base::Result<ApiResponse> me(const Session& s);
  base::Result<ApiResponse> publish_addr(const Session& s, const base::json::Document& body);
  base::Result<ApiResponse> rename_device(const Session& s, const base::json::Document& body);
  base::Result<ApiResponse> delete_device(const Session& s, const std::string& device_id);
  base::Result<ApiResponse> contacts(const Session& s);
  base::Result<ApiResponse> request_contact(const Session& s, const base::json::Document& body);
  base::Result<ApiResponse> contact_action(const Session& s, const std::string& other_id,
                                           const std::string& action);
  base::Result<ApiResponse> resolve_device(const Session& s, const std::string& device_id);
  base::Result<ApiResponse> report_transfer(const Session& s, const base::json::Document& body);
  base::Result<ApiResponse> knock(const Session& s, const base::json::Document& body);
  base::Result<ApiResponse> logout(const ApiRequest& req, const Session& s);

  base::Result<std::vector<core::DeviceInfo>> devices_with_presence(const std::string& user_id);
  // "own", "contact" or empty: how the device stands to the user.
  base::Result<std::string> relation(const std::string& user_id, const std::string& device_id);
  void push_to_user(const std::string& user_id, const base::json::OrderedJson& event,
                    const std::string& except_device = {});
  void push_presence(const Session& s, bool online);
  // Socket work that a request causes waits for its commit; outside a request it runs at once.
  void after_commit(std::function<void()> action);

  Store& store_;
  Hub& hub_;
  const ServiceOptions& options_;
  std::string public_base_;
  bool in_request_ = false;
  std::vector<std::function<void()>> after_commit_;
  ReportRate report_rate_;
};

}  // namespace tarvo::directory

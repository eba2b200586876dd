#pragma once
// Plain blocking HTTP against the service on loopback, for requests the directory client would
// never send: raw bytes on a fresh connection, or calls on one kept-alive connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::directory::testing {

struct RawReply {
  unsigned status = 0;  // 0: no reply could be read
  std::map<std::string, std::string> headers;
  std::string body;
  // Whether the service closed the connection after the reply.
  bool closed = false;

  nlohmann::json json() const;
};

// Writes the bytes on a new connection, reads one reply, then looks whether the service closed.
RawReply raw_exchange(std::uint16_t port, std::string_view bytes);

// The bytes of one request, for raw_exchange and pipelined.
std::string request_bytes(boost::beast::http::verb method, const std::string& target,
                          const std::optional<std::string>& token,
                          const std::optional<nlohmann::json>& body = std::nullopt);
// Writes all the requests at once on one connection, then reads the replies in order until
// one cannot be read.
std::vector<RawReply> pipelined(std::uint16_t port, const std::vector<std::string>& requests);

class HttpConn {
 public:
  explicit HttpConn(std::uint16_t port);

  // One request on the kept connection (reopened when the service closed it); JSON bodies are
  // sent as application/json, a form as application/x-www-form-urlencoded.
  RawReply call(boost::beast::http::verb method, const std::string& target,
                const std::optional<std::string>& token = std::nullopt,
                const std::optional<std::string>& body = std::nullopt, bool form = false);
  RawReply post(const std::string& target, const nlohmann::json& body,
                const std::optional<std::string>& token = std::nullopt);
  RawReply get(const std::string& target, const std::optional<std::string>& token);

 private:
  std::uint16_t port_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
};

struct SignedIn {
  std::string token;
  std::string user_id;
  std::string device_id;
};

struct StartedSignIn {
  std::string device_code;
  std::string user_code;
};

std::string new_device_id();
// The device-code sign-in in its three steps; status 0 in a step's reply means it failed.
RawReply start_sign_in(HttpConn& http, const std::string& device_id, StartedSignIn& out);
RawReply approve(HttpConn& http, const std::string& user_code, const std::string& email,
                 const std::string& name = "Someone");
RawReply poll(HttpConn& http, const std::string& device_code);
// All three; nullopt when one did not succeed.
std::optional<SignedIn> sign_in(HttpConn& http, const std::string& email,
                                const std::string& device_id = new_device_id());

}  // namespace tarvo::directory::testing

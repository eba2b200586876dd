// Feeds arbitrary requests to the service's router on an in-memory store: the first byte picks the
// method, the text up to the first line feed is the target, the rest the body (JSON or a form).
// Also feeds the bytes to the form and percent decoders on their own.
#include "api.hpp"
#include "form.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tarvo::directory;
using Verb = boost::beast::http::verb;

struct Service {
  Service() : store(*Store::open(":memory:")), api(store, hub, options, "http://127.0.0.1:1") {}
  ServiceOptions options;
  Store store;
  Hub hub;
  Api api;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_form(text);
  (void)percent_decode(text, true);
  if (size == 0) return 0;

  static constexpr Verb kVerbs[] = {Verb::get, Verb::post, Verb::delete_, Verb::put};
  ApiRequest req;
  req.method = kVerbs[data[0] % 4];
  auto rest = text.substr(1);
  auto line = rest.find('\n');
  req.target = std::string(rest.substr(0, line));
  if (line != std::string_view::npos) req.body = std::string(rest.substr(line + 1));
  req.content_type = (data[0] & 4) ? "application/x-www-form-urlencoded" : "application/json";
  auto reply = service.api.handle(req);
  if (reply.status < 200 || reply.status > 599) std::abort();
  return 0;
}

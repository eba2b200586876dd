#pragma once
// One connection of a relay link, from connecting to its end: resolve, TCP, TLS for wss://, the
// websocket handshake, the key proof, then reading and writing datagrams until either side ends.

#include "tarvo/net/relay/datagram_queue.hpp"
#include "tarvo/net/relay/relay_url.hpp"

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/channel.hpp"
#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace boost::asio::ssl {
class context;
}

namespace tarvo::net {
struct RelayDatagram;
struct RelayPeerAbsent;
using RelayInbound = std::variant<RelayDatagram, RelayPeerAbsent>;
}  // namespace tarvo::net

namespace tarvo::net::relay {

class LinkSession {
 public:
  struct Params {
    std::string url;
    SecretKey key;
    std::chrono::milliseconds connect_timeout;
    std::string ca_file;
    DatagramQueue* outbound;
    base::Sender<RelayInbound>* inbound;
    base::CancellationToken* stop;
  };
  using OnWelcome = std::function<void(const boost::asio::ip::tcp::endpoint&)>;

  explicit LinkSession(Params p);
  ~LinkSession();

  // One connection: `on_welcome` runs once the relay accepted the key. Gives why it ended (also
  // when stopped).
  base::Task<base::Error> run(OnWelcome on_welcome);

 private:
  template <typename Ws>
  base::Task<base::Result<std::unique_ptr<Ws>>> connect(
      const base::Url& url, std::vector<boost::asio::ip::tcp::endpoint> at);
  template <typename Ws>
  base::Task<base::Error> connect_and_serve(const base::Url& url,
                                            std::vector<boost::asio::ip::tcp::endpoint> at,
                                            const OnWelcome& on_welcome);
  template <typename Ws>
  base::Task<base::Error> serve(Ws& ws, const OnWelcome& on_welcome);
  template <typename Ws>
  base::Task<base::Error> read_loop(Ws& ws);
  template <typename Ws>
  base::Task<base::Error> write_loop(Ws& ws);
  std::optional<EndpointId> source_id(const RawId& raw);

  Params p_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  // Ids of recent sources, so that a datagram's source is checked as a key only once.
  std::vector<std::pair<EndpointId::Bytes, EndpointId>> ids_;
};

}  // namespace tarvo::net::relay

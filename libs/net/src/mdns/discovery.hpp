#pragma once
// Local-network discovery of the endpoint's own: a multicast DNS responder that announces this
// endpoint's id with its addresses and ports on each interface, answers queries for it and says
// goodbye when it closes, and a querier that finds the addresses of another endpoint by its id.
// Everything runs on the endpoint's strand.

#include "detail/strand_notify.hpp"
#include "mdns/interfaces.hpp"
#include "mdns/lookup_answers.hpp"
#include "mdns/message.hpp"
#include "mdns/multicast_socket.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::net::mdns {

class Discovery : public std::enable_shared_from_this<Discovery> {
 public:
  // A lookup takes what else answers this soon after the first answer, however many addresses it
  // has by then, so that a quick false answer does not hide the true one: a responder on a radio
  // link that sleeps between beacons hears the query a few hundred milliseconds late.
  static constexpr auto kMoreAnswersWait = std::chrono::milliseconds(250);
  // How long a lookup waits for an answer.
  static constexpr auto kLookupWait = std::chrono::milliseconds(1500);
  // ... when the peer can still be reached another way: a peer on the link answers in far less.
  static constexpr auto kQuickLookupWait = std::chrono::milliseconds(300);

  // Opens the socket and announces; `port_v4` and `port_v6` are the endpoint's bound ports (0: not
  // bound). Fails when the service name is no DNS label or the socket cannot be opened.
  static base::Result<std::shared_ptr<Discovery>> start(const base::Executor& strand, std::string service,
                                                        EndpointId id, std::uint16_t port_v4,
                                                        std::uint16_t port_v6);
  // Re-reads the interfaces and announces again where they changed; from any thread.
  void refresh();

  // The addresses that answer for the id within `wait`; empty when none does. The first address of
  // each responder comes first, in the order they answered, then the second of each, and so on
  // (LookupAnswers): one responder cannot fill the lookup or put all its addresses first.
  base::Task<std::vector<IpAddr>> lookup(EndpointId id, std::chrono::milliseconds wait = kLookupWait);

  // Says goodbye on every interface, closes the socket and ends the tasks.
  base::Task<void> close();

 private:
  struct Pending {
    EndpointId id;
    LookupAnswers answers;
    detail::StrandNotify changed;
  };

  struct Private {};

 public:
  Discovery(Private, const base::Executor& strand, std::string service, EndpointId id, std::uint16_t port_v4,
            std::uint16_t port_v6, std::unique_ptr<MulticastSocket> socket);

 private:

  void refresh_now();
  base::Task<void> receive_loop();
  // The second announcement, a second after the first, as multicast DNS asks.
  base::Task<void> announce_again();
  void on_message(const Message& m, unsigned interface, const boost::asio::ip::address& from);
  void announce_on(const Interface& i, std::uint32_t ttl);
  void send_query(const EndpointId& id);

  base::Executor strand_;
  std::string service_;
  EndpointId id_;
  std::uint16_t port_v4_, port_v6_;
  std::unique_ptr<MulticastSocket> socket_;
  std::vector<Interface> interfaces_;
  std::vector<std::shared_ptr<Pending>> pending_;
  // When each interface last had an answer: queries faster than this get the same answer.
  std::map<unsigned, std::chrono::steady_clock::time_point> last_answer_;
  bool closed_ = false;
  base::TaskSet<void> tasks_;
};

}  // namespace tarvo::net::mdns

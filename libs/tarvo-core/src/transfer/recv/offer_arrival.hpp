#pragma once
// A new connection's offer as it arrives: the control stream, a place among the open offers, room
// for the frame's bytes and the offer's checks as they come, and the question whether the sender
// is heard at all, within a time for the offer to arrive in.

#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/wake_signal.hpp"
#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/net/connection.hpp"
#include "transfer/recv/offer_answer.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace tarvo::core {

// The time an offer has to arrive in. It stands still while the application is asked about the
// sender (the directory may take its time to answer): that wait is this side's, not the sender's.
class ArrivalTime {
 public:
  explicit ArrivalTime(base::Clock::duration limit) : left_(limit.count()) {}

  base::Task<void> over();
  void stop();
  void go_on();

 private:
  std::atomic<base::Clock::rep> left_;
  std::atomic<base::Clock::time_point> counting_since_{base::Clock::now()};
  std::atomic<bool> asking_{false};
  base::WakeSignal changed_;
};

// The sender's first message as far as the node heard it.
struct ArrivedOffer {
  net::SendStream send;
  net::RecvStream recv;
  BudgetHolder who;
  HeldOffer held;  // `message` once it came
  // Why the offer was not heard out: no room for it, too large for its sender, or a sender that
  // the application refuses. Then `id` and `root_name` are what had come of it.
  std::optional<DeclineReason> unheard;
  TransferId id{};
  std::string root_name;
  std::uint32_t top_level_items = 0;
};

// The control stream and its first frame: a place among the open offers once the frame's length
// has come, room for its bytes as they arrive, and its checks as they arrive, which stop at the
// first thing refused however much more was announced. A sender that is not trusted is asked about
// once the start of its offer is here: one that the application refuses is read no further, and
// one that it has come to trust (the directory vouched for it) counts among the trusted.
base::Task<base::Result<ArrivedOffer>> arrival(net::Connection& conn, const net::EndpointId& peer,
                                               ProtocolState& state, ArrivalTime& time);

}  // namespace tarvo::core

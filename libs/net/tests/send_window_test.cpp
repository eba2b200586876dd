#include "detail/send_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo::net::detail {
namespace {

// A stream with `n` bytes written and handed to ngtcp2, none acknowledged yet.
void write_sent(StreamState& s, std::size_t n) {
  s.send.append(std::vector<std::uint8_t>(n, 7));
  s.send.mark_sent(n);
}

TEST(ConnectionSendWindow, WritesWaitForAcknowledgementsOnceFull) {
  SendWindow w(100);
  StreamState s(0);
  EXPECT_EQ(w.take_some(60), 60u);
  write_sent(s, 60);
  EXPECT_EQ(w.take_some(60), 40u) << "a copying write takes what is left";
  write_sent(s, 40);
  EXPECT_EQ(w.take_some(1), 0u);
  EXPECT_FALSE(w.take_all(1));

  EXPECT_TRUE(w.acked(s, s.send.ack_to(30)));
  EXPECT_FALSE(w.take_all(31)) << "a whole write waits for room for all of it";
  EXPECT_TRUE(w.take_all(30));
  EXPECT_EQ(w.unacked(), 100u);
  // What could never be taken whole goes the copying way instead of waiting forever.
  EXPECT_TRUE(w.fits(100));
  EXPECT_FALSE(w.fits(101));
}

TEST(ConnectionSendWindow, BytesNeverAcknowledgedLeaveOnce) {
  SendWindow w(100);
  StreamState stopped(0), other(4);
  ASSERT_EQ(w.take_some(70), 70u);
  write_sent(stopped, 70);
  ASSERT_EQ(w.take_some(30), 30u);
  write_sent(other, 30);
  w.acked(stopped, stopped.send.ack_to(20));

  // The peer stopped the stream: its 50 unacknowledged bytes leave now. Told again (the stream is
  // written to ngtcp2 once more, or closes later), and acknowledged late, it changes nothing.
  EXPECT_TRUE(w.release(stopped));
  EXPECT_EQ(w.unacked(), 30u);
  EXPECT_FALSE(w.release(stopped));
  EXPECT_FALSE(w.acked(stopped, stopped.send.ack_to(70)));
  EXPECT_EQ(w.unacked(), 30u);

  // A stream closed with everything acknowledged frees nothing more.
  w.acked(other, other.send.ack_to(30));
  EXPECT_FALSE(w.release(other));
  EXPECT_EQ(w.unacked(), 0u);
}

}  // namespace
}  // namespace tarvo::net::detail

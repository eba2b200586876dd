#pragma once
// DNS messages as multicast DNS uses them: a header, questions and resource records. Decoding
// reads untrusted network input: every name, label, count and compression pointer is bounded, and
// nothing is read past the end of the packet. Encoding writes names without compression.

#include "tarvo/base/error.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarvo::net::mdns {

// Labels in lower case (DNS compares names without regard to ASCII case), without the root label.
using Name = std::vector<std::string>;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // on the wire, with the length bytes and the root
// The largest message multicast DNS allows.
inline constexpr std::size_t kMaxMessage = 9000;

enum RecordType : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255 };
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  Name name;
  std::uint16_t type = kAny;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;  // the class's top bit in a question
  bool operator==(const Question&) const = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const SrvData&) const = default;
};

// A record of a type this layer does not read, its data as it came.
struct OtherData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const OtherData&) const = default;
};

using RecordData = std::variant<boost::asio::ip::address_v4, boost::asio::ip::address_v6, SrvData, OtherData>;

struct Record {
  Name name;
  std::uint16_t type = kA;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;  // the class's top bit in a record
  std::uint32_t ttl = 0;     // seconds; 0 says the record is gone
  RecordData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool operator==(const Message&) const = default;

  static constexpr std::uint16_t kResponse = 0x8000;
  static constexpr std::uint16_t kAuthoritative = 0x0400;
  bool is_response() const { return (flags & kResponse) != 0; }
};

// The record's type follows its data for A, AAAA and SRV; other types keep theirs.
Record make_record(Name name, std::uint32_t ttl, RecordData data);

base::Result<std::vector<std::uint8_t>> encode(const Message& m);
base::Result<Message> decode(std::span<const std::uint8_t> packet);

}  // namespace tarvo::net::mdns

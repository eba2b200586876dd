/*
 * Turns DNS messages to and from their wire form. Decoding runs a bounds-checked Reader over the
 * packet: decode reads the six header fields, then read_all reads each section with read_question
 * or read_record, which share read_head for the name, type and class, and leftover bytes fail the
 * message. Encoding appends big-endian fields to a Writer; write_record writes a zero data length
 * and patches it once the data is written, and encode checks the total size last. Names are
 * lowercased on reading and written back label by label, without compression.
 */
#include "mdns/message.hpp"

#include <algorithm>

namespace tarvo::net::mdns {
namespace {

// A name may point back at most this many times; with each pointer going further back than the
// last, a loop is impossible anyway, and this bounds the work per name.
constexpr int kMaxPointers = 16;
// The class field's top bit is not part of the class: in a question it asks for a unicast
// response, in a record it is the cache-flush bit.
constexpr std::uint16_t kTopBit = 0x8000;

// Only ASCII A to Z change; every other byte, including bytes above 0x7F, is kept as it is.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A cursor over the packet: every read checks the bytes left before moving pos_, so pos_ never
// passes the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  base::Result<std::uint16_t> u16() {
    // pos_ is at most data_.size(), so the subtraction cannot wrap; the first byte is the most
    // significant.
    if (data_.size() - pos_ < 2) return base::Error("message ends inside a field");
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  base::Result<std::uint32_t> u32() {
    TARVO_TRY(hi, u16());
    TARVO_TRY(lo, u16());
    return static_cast<std::uint32_t>(hi) << 16 | lo;
  }

  // The span points into the packet, so it is valid only as long as the caller's buffer.
  base::Result<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (data_.size() - pos_ < n) return base::Error("message ends inside a field");
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A name at the current position, following compression pointers anywhere before it.
  base::Result<Name> name() {
    Name out;
    // p walks the labels and pointers while pos_ stays put until the name is complete, so a failed
    // name leaves the reader where it was.
    std::size_t p = pos_;
    std::size_t segment_start = pos_;  // every pointer must go before this
    std::size_t wire = 1;              // the root label's length byte
    std::optional<std::size_t> resume;  // where reading goes on after the first pointer
    int pointers = 0;
    for (;;) {
      if (p >= data_.size()) return base::Error("message ends inside a name");
      const std::uint8_t len = data_[p];
      if (len == 0) {
        ++p;
        break;
      }
      // A pointer is two bytes, the top two bits set and then a 14-bit offset from the start of
      // the message: 0xC0 0x0C points at offset 12. Each target must lie before the start of the
      // segment being read, so targets strictly fall and no loop can form.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= data_.size()) return base::Error("message ends inside a name");
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | data_[p + 1];
        if (target >= segment_start) return base::Error("compression pointer does not point back");
        if (++pointers > kMaxPointers) return base::Error("too many compression pointers");
        // Only the first pointer sets where reading resumes, just after its two bytes; later
        // pointers are inside data elsewhere in the packet.
        if (!resume) resume = p + 2;
        p = segment_start = target;
        continue;
      }
      // The prefixes 01 and 10 are label types this code does not read.
      if ((len & 0xC0) != 0) return base::Error("unknown label type");
      // wire counts every label across all segments, so a name spread over pointers is bounded
      // like one written in full: "www" adds 4 to the root's 1.
      wire += 1 + len;
      if (wire > kMaxName) return base::Error("name longer than 255 bytes");
      // p is below data_.size() here, so the subtraction cannot wrap.
      if (data_.size() - p - 1 < len) return base::Error("message ends inside a label");
      out.push_back(lower(std::string(reinterpret_cast<const char*>(data_.data() + p + 1), len)));
      p += 1 + len;
    }
    // With no pointer, reading resumes just after the zero byte that ends the name.
    pos_ = resume.value_or(p);
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// What questions and records begin with: the name, the type and the class with its top bit.
struct Head {
  Name name;
  std::uint16_t type;
  std::uint16_t klass;
  bool top_bit;
};

base::Result<Head> read_head(Reader& r) {
  TARVO_TRY(name, r.name());
  TARVO_TRY(type, r.u16());
  TARVO_TRY(klass, r.u16());
  // The class comes back without its top bit, which is kept apart as top_bit.
  return Head{std::move(name), type, static_cast<std::uint16_t>(klass & ~kTopBit), (klass & kTopBit) != 0};
}

base::Result<Question> read_question(Reader& r) {
  TARVO_TRY(head, read_head(r));
  return Question{std::move(head.name), head.type, head.klass, head.top_bit};
}

base::Result<Record> read_record(Reader& r) {
  TARVO_TRY(head, read_head(r));
  TARVO_TRY(ttl, r.u32());
  TARVO_TRY(rdlength, r.u16());
  const std::uint16_t type = head.type;
  Record rec{std::move(head.name), type, head.klass, head.top_bit, ttl, OtherData{}};
  // end marks where the record data must stop. SRV data is read field by field because its target
  // name may hold compression pointers into the rest of the message, which a slice of rdlength
  // bytes could not follow.
  const std::size_t end = r.pos() + rdlength;
  if (type == kSrv) {
    SrvData srv;
    TARVO_TRY(priority, r.u16());
    TARVO_TRY(weight, r.u16());
    TARVO_TRY(port, r.u16());
    TARVO_TRY(target, r.name());
    // The target must end exactly at the declared length; a shorter or longer rdlength fails the
    // record.
    if (r.pos() != end) return base::Error("SRV record data of the wrong length");
    srv.priority = priority;
    srv.weight = weight;
    srv.port = port;
    srv.target = std::move(target);
    rec.data = std::move(srv);
    return rec;
  }
  // Every other type takes its rdlength bytes as they are; A and AAAA data must then hold exactly
  // 4 and 16 bytes.
  TARVO_TRY(data, r.bytes(rdlength));
  if (type == kA) {
    if (data.size() != 4) return base::Error("A record data of the wrong length");
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(data.begin(), data.end(), b.begin());
    rec.data = boost::asio::ip::address_v4(b);
  } else if (type == kAaaa) {
    if (data.size() != 16) return base::Error("AAAA record data of the wrong length");
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(data.begin(), data.end(), b.begin());
    rec.data = boost::asio::ip::address_v6(b);
  } else {
    // Types other than A, AAAA and SRV keep a copy of their bytes, so the record outlives the
    // packet.
    rec.data = OtherData{{data.begin(), data.end()}};
  }
  return rec;
}

// Builds the message in one growing byte vector, every field big-endian; size and patch_u16 let a
// caller fill in a length after the data it counts.
class Writer {
 public:
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  base::Result<void> name(const Name& n) {
    std::size_t wire = 1;
    for (const auto& label : n) {
      // An empty label would be written as a zero byte, which ends a name on the wire, so it is
      // refused along with labels over 63 bytes.
      if (label.empty() || label.size() > kMaxLabel)
        return base::Error::msg("label of {} bytes in a name", label.size());
      // Counted as decoding counts it: {"a", "local"} takes 1 + 2 + 6 = 9 bytes.
      wire += 1 + label.size();
      if (wire > kMaxName) return base::Error("name longer than 255 bytes");
      out_.push_back(static_cast<std::uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    out_.push_back(0);
    return base::Ok{};
  }

  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  // Leaves the writer empty, so it is called once, after the last field.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

base::Result<void> write_record(Writer& w, const Record& rec) {
  TARVO_CHECK(w.name(rec.name));
  w.u16(rec.type);
  w.u16(static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? kTopBit : 0)));
  w.u32(rec.ttl);
  // The data length is not known until the data is written, so a zero goes here and is replaced
  // below: for an A record the patch writes 4.
  const std::size_t len_at = w.size();
  w.u16(0);
  if (const auto* v4 = std::get_if<boost::asio::ip::address_v4>(&rec.data)) {
    w.bytes(v4->to_bytes());
  } else if (const auto* v6 = std::get_if<boost::asio::ip::address_v6>(&rec.data)) {
    w.bytes(v6->to_bytes());
  } else if (const auto* srv = std::get_if<SrvData>(&rec.data)) {
    w.u16(srv->priority);
    w.u16(srv->weight);
    w.u16(srv->port);
    TARVO_CHECK(w.name(srv->target));
  } else {
    // The variant has four alternatives, so whatever is not IPv4, IPv6 or SRV is OtherData.
    const auto& other = std::get<OtherData>(rec.data);
    // Only raw data needs this check: SRV data is 6 bytes plus a name of at most 255.
    if (other.bytes.size() > 0xFFFF) return base::Error("record data longer than 65535 bytes");
    w.bytes(other.bytes);
  }
  w.patch_u16(len_at, static_cast<std::uint16_t>(w.size() - len_at - 2));
  return base::Ok{};
}

// Reads count entries with read_one; any failure fails the whole section.
template <typename T>
base::Result<std::vector<T>> read_all(Reader& r, std::uint16_t count,
                                      base::Result<T> (*read_one)(Reader&)) {
  std::vector<T> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Each entry takes at least a few bytes: a count larger than the packet fails here, before
    // anything large is held.
    if (r.at_end()) return base::Error("fewer entries than the header counts");
    TARVO_TRY(one, read_one(r));
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

// The type starts as A and switches to AAAA or SRV by the data held; the class is IN with the
// cache-flush bit set.
Record make_record(Name name, std::uint32_t ttl, RecordData data) {
  Record r{std::move(name), kA, kClassIn, true, ttl, std::move(data)};
  if (std::holds_alternative<boost::asio::ip::address_v6>(r.data)) r.type = kAaaa;
  if (std::holds_alternative<SrvData>(r.data)) r.type = kSrv;
  return r;
}

base::Result<std::vector<std::uint8_t>> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  // Each section count is a 16-bit header field, so a larger section is refused rather than
  // wrapped.
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return base::Error("too many entries for one message");
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    TARVO_CHECK(w.name(q.name));
    w.u16(q.type);
    // unicast_response goes into the class's top bit.
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
  }
  // Records go out in the order of the header counts: answers, authorities, additionals.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section) TARVO_CHECK(write_record(w, rec));
  // The size is checked once the whole message is built, since names and data vary in length.
  if (w.size() > kMaxMessage) return base::Error::msg("message of {} bytes is too large", w.size());
  return w.take();
}

base::Result<Message> decode(std::span<const std::uint8_t> packet) {
  // A packet over the limit is refused before any parsing.
  if (packet.size() > kMaxMessage) return base::Error("message too large");
  Reader r(packet);
  Message m;
  TARVO_TRY(id, r.u16());
  TARVO_TRY(flags, r.u16());
  TARVO_TRY(qd, r.u16());
  TARVO_TRY(an, r.u16());
  TARVO_TRY(ns, r.u16());
  TARVO_TRY(ar, r.u16());
  m.id = id;
  m.flags = flags;
  // Sections are read in header order; a count larger than the entries present fails once read_all
  // reaches the end.
  TARVO_TRY(questions, read_all<Question>(r, qd, read_question));
  TARVO_TRY(answers, read_all<Record>(r, an, read_record));
  TARVO_TRY(authorities, read_all<Record>(r, ns, read_record));
  TARVO_TRY(additionals, read_all<Record>(r, ar, read_record));
  // A packet decodes only if every byte belongs to the header, a question or a record.
  if (!r.at_end()) return base::Error("bytes after the last record");
  m.questions = std::move(questions);
  m.answers = std::move(answers);
  m.authorities = std::move(authorities);
  m.additionals = std::move(additionals);
  return m;
}

}  // namespace tarvo::net::mdns

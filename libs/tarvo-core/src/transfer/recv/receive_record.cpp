#include "transfer/recv/receive_record.hpp"

#include "tarvo/core/util/transfer_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::core {
namespace {

// The records are the receiver's own: readable by this user alone.
constexpr mode_t kRecordMode = 0600;

// A regular file of `dir`, not through a link, whole; nothing when it is not there.
base::Result<std::optional<std::string>> read_record_file(const DirFd& dir, const std::string& name,
                                                          std::uint64_t limit) {
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return system_error(errno);
  }
  auto file = File::adopt(fd);
  TARVO_TRY(facts, file.facts());
  if (!S_ISREG(facts.mode)) return base::Error("not a regular file");
  if (facts.size > limit) return base::Error("too large");
  std::string text(static_cast<std::size_t>(facts.size), '\0');
  std::size_t at = 0;
  while (at < text.size()) {
    auto piece = std::span(reinterpret_cast<std::uint8_t*>(text.data()) + at, text.size() - at);
    TARVO_TRY(n, file.read_at(at, piece));
    if (n == 0) break;
    at += n;
  }
  text.resize(at);
  return std::optional<std::string>(std::move(text));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string record_base_name(std::string_view id_hex) { return std::string(id_hex) + ".json"; }
std::string record_journal_name(std::string_view id_hex) {
  return std::string(id_hex) + ".journal";
}

std::uint64_t record_limit_for(std::span<const std::string_view> top_level_names,
                               std::uint32_t files) {
  // A name escapes to at most six bytes a byte; a local name is at most the longest name; an
  // identity is three numbers of at most twenty digits; an index at most ten digits.
  constexpr std::uint64_t kEscaped = 6, kLocal = kEscaped * 255 + 2, kIdentity = 3 * 21,
                          kIndex = 11;
  std::uint64_t base = 160 + std::uint64_t{files} * (kIndex + kIndex + 3 + kLocal + 1);
  for (auto name : top_level_names) {
    const std::uint64_t escaped = kEscaped * name.size() + 2;
    base += (escaped + 1 + kLocal + 1) + (escaped + 3 + kIdentity + 1);
  }
  // The largest change written at once: a rename, a made folder, a placed and a complete file.
  constexpr std::uint64_t kLargestChange = 4 * (2 * kLocal + kIdentity + 16);
  return 2 * base + kJournalFloor + kLargestChange;
}

ReceiveRecord::Opened ReceiveRecord::open(const DirFd& partial, std::string id_hex,
                                          std::uint64_t limit, std::uint32_t total_files) {
  std::lock_guard lock(mutex_);
  partial_ = DirFd::adopt(::fcntl(partial.get(), F_DUPFD_CLOEXEC, 0));
  id_hex_ = std::move(id_hex);
  limit_ = limit;
  auto base = read_record_file(partial_, record_base_name(id_hex_), limit_);
  if (!base.ok()) return Opened::unreadable;
  if (!*base) return Opened::missing;
  auto record = read_sidecar(**base);
  // A record for another manifest under this name is no resume record for this one.
  if (!record.ok() || record->total_files != total_files) return Opened::unreadable;
  const std::uint64_t base_size = (*base)->size();
  auto journal = read_record_file(partial_, record_journal_name(id_hex_), limit_ - base_size);
  if (!journal.ok()) return Opened::unreadable;
  const std::size_t used = *journal ? replay_journal(*record, **journal) : 0;
  int fd = ::openat(partial_.get(), record_journal_name(id_hex_).c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kRecordMode);
  if (fd < 0) return Opened::unreadable;
  journal_.emplace(File::adopt(fd));
  // A line cut short goes, so that the next one starts a line of its own.
  if (*journal && used < (*journal)->size() && !journal_->truncate(used).ok())
    return Opened::unreadable;
  s_ = std::move(*record);
  base_bytes_ = base_size;
  journal_bytes_ = used;
  return Opened::read;
}

base::Result<void> ReceiveRecord::start(Sidecar fresh) {
  std::lock_guard lock(mutex_);
  s_ = std::move(fresh);
  TARVO_CHECK(write_base_locked());
  int fd = ::openat(partial_.get(), record_journal_name(id_hex_).c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kRecordMode);
  if (fd < 0) return system_error(errno);
  journal_.emplace(File::adopt(fd));
  journal_bytes_ = 0;
  return base::Ok{};
}

void ReceiveRecord::Changes::add(JournalEntry entry) {
  apply_journal_entry(s_, entry);
  append_journal_entry(lines_, entry);
}

base::Result<void> ReceiveRecord::write_base_locked() {
  const auto text = write_sidecar(s_);
  // The journal that follows it may grow as long again before it is folded in.
  if (2 * text.size() + kJournalFloor > limit_)
    return base::Error::msg("resume record of {} bytes is longer than its limit of {}", text.size(),
                            limit_);
  TARVO_CHECK(replace_file_in(partial_, record_base_name(id_hex_), text));
  base_bytes_ = text.size();
  return base::Ok{};
}

base::Result<void> ReceiveRecord::append_locked(std::string_view lines) {
  if (!journal_) return base::Error("the resume record is not open");
  TARVO_CHECK(journal_->append_all(as_bytes(lines)));
  journal_bytes_ += lines.size();
  if (journal_bytes_ <= std::max(base_bytes_, kJournalFloor)) return base::Ok{};
  // Folded into a new base. A crash between the two steps replays the journal onto a base that
  // holds it already, which changes nothing: every change can be applied twice.
  TARVO_CHECK(write_base_locked());
  TARVO_CHECK(journal_->truncate(0));
  journal_bytes_ = 0;
  return base::Ok{};
}

bool ReceiveRecord::is_complete(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  return s_.complete.contains(index);
}

void ReceiveRecord::keep_complete(IndexSet still_whole) {
  std::lock_guard lock(mutex_);
  s_.complete = std::move(still_whole);
}

std::vector<std::pair<std::string, FileIdentity>> ReceiveRecord::made_folders() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, FileIdentity>> out;
  out.reserve(s_.made.size());
  for (const auto& [name, identity] : s_.made) {
    auto renamed = s_.rename.find(name);
    out.emplace_back(renamed == s_.rename.end() ? name : renamed->second, identity);
  }
  return out;
}

void ReceiveRecord::remove() {
  std::lock_guard lock(mutex_);
  discarded_ = true;
  journal_.reset();
  if (!partial_) return;
  (void)::unlinkat(partial_.get(), record_journal_name(id_hex_).c_str(), 0);
  (void)::unlinkat(partial_.get(), (record_base_name(id_hex_) + ".tmp").c_str(), 0);
  (void)::unlinkat(partial_.get(), record_base_name(id_hex_).c_str(), 0);
}

std::uint64_t ReceiveRecord::base_bytes() const {
  std::lock_guard lock(mutex_);
  return base_bytes_;
}

std::uint64_t ReceiveRecord::journal_bytes() const {
  std::lock_guard lock(mutex_);
  return journal_bytes_;
}

base::Result<RecordKey> record_key_for(const DirFd& dest_dir, std::string_view id_hex) {
  auto id = parse_transfer_id(id_hex);
  if (!id) return base::Error::msg("not a transfer id: {}", id_hex);
  struct statx st;
  if (::statx(dest_dir.get(), "", AT_EMPTY_PATH, entry_facts_mask(), &st) != 0)
    return system_error(errno);
  const auto facts = entry_facts(st);
  return RecordKey{*id, facts.identity.device, facts.identity.inode, facts.identity.birth_ns};
}

base::Result<Sidecar> read_record_files(const DirFd& partial, std::string_view id_hex,
                                        std::uint64_t limit) {
  TARVO_TRY(base, read_record_file(partial, record_base_name(id_hex), limit));
  if (!base) return base::Error("no record");
  TARVO_TRY(record, read_sidecar(*base));
  TARVO_TRY(journal, read_record_file(partial, record_journal_name(id_hex), limit - base->size()));
  if (journal) replay_journal(record, *journal);
  return record;
}

}  // namespace tarvo::core

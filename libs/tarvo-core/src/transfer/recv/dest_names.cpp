#include "transfer/recv/dest_names.hpp"

#include "tarvo/base/hex.hpp"
#include "transfer/recv/path_shapes.hpp"
#include "transfer/recv/sidecar.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::core {
namespace {

// Pairs of names that some file systems take as one: case, the accents of Unicode's two forms,
// and the trailing dot and blank that FAT and Windows drop.
constexpr std::pair<std::string_view, std::string_view> kFoldingProbes[] = {
    {"TarvoProbe", "tarvoprobe"}, {"\u00c4", "\u00e4"}, {"e\u0301", "\u00e9"},
    {"probe.", "probe"},          {"probe ", "probe"},
};

// Pairs of a manifest's entries that a folding destination may take as one, probed on it; past
// this many the offer is refused rather than received into a folder that may mix two files.
constexpr std::size_t kProbedClashes = 64;

// A folder of its own for trying names, removed with what it holds when dropped.
class Scratch {
 public:
  static base::Result<Scratch> make(const DirFd& partial) {
    std::array<unsigned char, 8> random;
    randombytes_buf(random.data(), random.size());
    std::string name = "probe-" + base::hex_encode(random);
    if (::mkdirat(partial.get(), name.c_str(), 0700) != 0) return system_error(errno);
    auto dir = open_dir_beneath(partial, name, false);
    if (!dir.ok()) {
      (void)::unlinkat(partial.get(), name.c_str(), AT_REMOVEDIR);
      return std::move(dir).error();
    }
    return Scratch(partial, std::move(name), std::move(*dir));
  }
  Scratch(Scratch&&) = default;
  ~Scratch() {
    if (dir_) (void)::unlinkat(partial_, name_.c_str(), AT_REMOVEDIR);
  }
  const DirFd& dir() const { return dir_; }

 private:
  Scratch(const DirFd& partial, std::string name, DirFd dir)
      : partial_(partial.get()), name_(std::move(name)), dir_(std::move(dir)) {}
  int partial_;
  std::string name_;
  DirFd dir_;
};

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Whether the folder takes two paths of as many components as one: each pair of components that
// differ opens one entry there.
bool one_entry(const DirFd& scratch, std::string_view a, std::string_view b) {
  const auto as = components(a), bs = components(b);
  if (as.size() != bs.size()) return false;
  for (std::size_t i = 0; i < as.size(); ++i)
    if (as[i] != bs[i] && !same_entry_in(scratch, as[i], bs[i])) return false;
  return true;
}

struct Clash {
  PathShapes::Clash at;
  std::string second;  // the later entry's path as far as the clash
  std::string first;   // the earlier one's, found afterwards
};

// The pairs of entries that one folding the manifest's names finds, in manifest order, at most
// `most`, each with the earlier entry it meets.
std::vector<Clash> folded_clashes(const CompactManifest& m, std::size_t most) {
  std::vector<Clash> out;
  PathShapes shapes(PathShapes::Names::folded);
  shapes.expect(m.file_count() + m.dir_count());
  auto visit = [&](auto&& each) {
    for (std::uint32_t i = 0; i < m.file_count(); ++i)
      if (!each(m.file(i).path, PathKeySet::Kind::file)) return;
    for (std::uint32_t i = 0; i < m.dir_count(); ++i)
      if (!each(m.dir(i), PathKeySet::Kind::folder)) return;
  };
  visit([&](std::string_view path, PathKeySet::Kind kind) {
    auto added = shapes.add(path, kind);
    if (added.clash)
      out.push_back({*added.clash, std::string(leading_components(path, added.clash->depth)), {}});
    return out.size() < most;
  });
  if (out.empty()) return out;
  // The earlier entry of each: the first path whose leading components have the clash's hash.
  std::map<std::pair<std::size_t, std::uint64_t>, std::vector<Clash*>> wanted;
  for (auto& c : out) wanted[{c.at.depth, c.at.hash}].push_back(&c);
  visit([&](std::string_view path, PathKeySet::Kind) {
    const auto hashes = shapes.prefix_hashes(path);
    for (std::size_t d = 1; d <= hashes.size(); ++d) {
      auto it = wanted.find({d, hashes[d - 1]});
      if (it == wanted.end()) continue;
      for (auto* c : it->second) c->first = std::string(leading_components(path, d));
      wanted.erase(it);
    }
    return !wanted.empty();
  });
  return out;
}

DeclineReason one_entry_reason(const Clash& c) {
  return DeclineReason::other(
      fmt::format("{} and {} would be one entry in the receiving folder", c.first, c.second));
}

base::Result<DestNames> screen_in(const DirFd& partial, const CompactManifest& manifest) {
  TARVO_TRY(scratch, Scratch::make(partial));
  DestNames out;
  for (const auto& [a, b] : kFoldingProbes)
    out.folds = out.folds || same_entry_in(scratch.dir(), a, b);
  if (!out.folds) return out;
  auto clashes = folded_clashes(manifest, kProbedClashes + 1);
  for (std::size_t i = 0; i < clashes.size() && i < kProbedClashes; ++i) {
    if (one_entry(scratch.dir(), clashes[i].first, clashes[i].second)) {
      out.clash = one_entry_reason(clashes[i]);
      return out;
    }
  }
  if (clashes.size() > kProbedClashes)
    out.clash = DeclineReason::other(fmt::format(
        "more than {} pairs of names may be one entry in the receiving folder, such as {} and {}",
        kProbedClashes, clashes.back().first, clashes.back().second));
  return out;
}

}  // namespace

bool same_entry_in(const DirFd& scratch, std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::string first(a), second(b);
  int fd = ::openat(scratch.get(), first.c_str(),
                    O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // a name the folder cannot hold is no other name
  ::close(fd);
  // The folder holds nothing else, so whatever the second name finds is the first. (Inode numbers
  // would not tell: a file system in user space may give one file a number per name.)
  struct stat found;
  const bool same = ::fstatat(scratch.get(), second.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
  (void)::unlinkat(scratch.get(), first.c_str(), 0);
  return same;
}

base::Result<DestNames> screen_destination(const std::filesystem::path& dest,
                                           const CompactManifest& manifest) {
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return base::Error(ec.message());
  TARVO_TRY(dest_dir, DirFd::open(dest));
  TARVO_TRY(partial, open_dir_beneath(dest_dir, kPartialDir, true, 0700));
  TARVO_TRY(out, screen_in(partial, manifest));
  // A refused offer leaves nothing behind; else the receive's record goes there next.
  if (out.clash) (void)::unlinkat(dest_dir.get(), std::string(kPartialDir).c_str(), AT_REMOVEDIR);
  return out;
}

}  // namespace tarvo::core

// The update facility against a feed the test makes with its own key pair, served by the local
// directory service at /downloads/.

#include "tarvo/desktop/update/updater.hpp"
#include "tarvo/core/testing/scripted_server.hpp"
#include "tarvo/desktop/update/minisign.hpp"
#include "tarvo/desktop/update/release_comment.hpp"
#include "tarvo/desktop/update/release_manifest.hpp"
#include "tarvo/directory/service.hpp"

#include "tarvo/base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::update;
using namespace std::chrono_literals;

namespace {

// Copies a string's characters into a byte vector, the form that sign, install and download
// results use.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Reads the whole file in binary mode through its stream buffer.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file and writes the text in binary mode.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, named by process id and test name and wiped first. It also gets
  // a fresh directory service whose downloads folder is dir_/feed, so the feed appears under
  // /downloads/.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("tarvo-update-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "feed");
    directory::ServiceOptions o;
    o.db_path = (dir_ / "directory.db").string();
    o.downloads_dir = (dir_ / "feed").string();
    auto s = directory::DirectoryService::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().chain();
    service_ = std::move(*s);
  }
  // The service is stopped before its folder, which holds its database, is deleted.
  void TearDown() override {
    service_.reset();
    fs::remove_all(dir_);
  }

  // A release of `version` whose package is `package`, signed with `signer` as the release
  // signer signs it, or with the trusted comment given.
  void publish(const std::string& version, std::string_view package, const MinisignSecretKey& signer,
               std::string_view signed_bytes = {}, std::optional<std::string> comment = std::nullopt,
               std::string url = "tarvo-desktop") {
    // The package is always served as feed/tarvo-desktop, which the default relative url names.
    write_file(dir_ / "feed" / "tarvo-desktop", package);
    // signed_bytes lets the signature cover bytes other than those served, as in the
    // altered-package case.
    const auto bytes = bytes_of(signed_bytes.empty() ? package : signed_bytes);
    // Unless a comment is given, the trusted comment is in the release signer's form, with
    // timestamp 0 and the signed byte count as size.
    auto sig = sign(signer, bytes, comment.value_or(write_release_comment(0, "tarvo-desktop", version, bytes.size())));
    ReleaseManifest m;
    m.version = version;
    // The manifest lists only this platform and stores the whole signature text in base64, as the
    // release signer does.
    m.platforms[std::string(current_platform_key())] = {std::move(url), base64_encode(bytes_of(sig))};
    write_file(dir_ / "feed" / "update.json", write_release_manifest(m));
  }

  // Builds an updater that trusts key_, believes itself to be at 0.2.6 and installed at
  // dir_/installed/tarvo-desktop; base defaults to the running service.
  Updater updater(std::string base = {}) {
    UpdaterConfig c;
    c.base_url = base.empty() ? service_->base_url() + "/" : base;
    c.public_key = public_key_setting(key_.public_key());
    c.current_version = "0.2.6";
    c.executable = dir_ / "installed" / "tarvo-desktop";
    auto u = Updater::create(std::move(c));
    EXPECT_TRUE(u.ok()) << u.error().chain();
    return std::move(*u);
  }

  // Drives the updater's asynchronous calls to completion through block_on.
  base::Runtime rt_{1};
  fs::path dir_;
  std::unique_ptr<directory::DirectoryService> service_;
  // The release key the updater is configured to trust; each test makes a new one.
  MinisignSecretKey key_ = generate_secret_key();
};

TEST_F(UpdaterTest, NewerReleaseIsDownloadedAndVerified) {
  publish("0.2.7", "new program", key_);
  auto u = updater();
  auto found = rt_.block_on(u.check());
  ASSERT_TRUE(found.ok()) << found.error().chain();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.7");
  // The relative url in the manifest resolves against the feed's /downloads/ path.
  EXPECT_EQ((*found)->url, service_->base_url() + "/downloads/tarvo-desktop");
  auto package = rt_.block_on(u.download(**found));
  ASSERT_TRUE(package.ok()) << package.error().chain();
  EXPECT_EQ(*package, bytes_of("new program"));
}

TEST_F(UpdaterTest, SameOrOlderVersionIsNoUpdate) {
  // "v0.2.6" equals the current 0.2.6 once the leading v is dropped, so it is no update either.
  for (const char* version : {"0.2.6", "0.2.5", "0.1.9", "v0.2.6"}) {
    publish(version, "program", key_);
    auto found = rt_.block_on(updater().check());
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_FALSE(found->has_value()) << version;
  }
}

TEST_F(UpdaterTest, BadSignatureAndWrongKeyAreRefused) {
  struct Case {
    const char* name;
    MinisignSecretKey signer;
    std::string signed_bytes;
    bool at_check;  // refused before anything is downloaded
    std::string expected;
  };
  auto other = generate_secret_key();
  auto same_id = generate_secret_key();
  // Copying the id gets past the key-id check, so only the signature itself can reject this key.
  same_id.key_id = key_.key_id;  // another key that claims the configured key's id
  const Case cases[] = {
      {"altered package", key_, "progrum", false, "does not match the downloaded package"},
      {"other key id", other, "", true, "was made with key"},
      {"other key, same id", same_id, "", true, "trusted comment does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.3.0", "program", c.signer, c.signed_bytes);
    auto u = updater();
    auto found = rt_.block_on(u.check());
    // Signatures not made by the configured key fail at check, before any download. A good
    // signature over other bytes fails only once the package arrives.
    if (c.at_check) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), "The signature of the release 0.3.0 is refused");
      EXPECT_NE(found.error().chain().find(c.expected), std::string::npos) << found.error().chain();
      continue;
    }
    ASSERT_TRUE(found.ok() && found->has_value());
    auto package = rt_.block_on(u.download(**found));
    ASSERT_FALSE(package.ok());
    EXPECT_EQ(package.error().message(), "The package of 0.3.0 failed its signature check");
    EXPECT_NE(package.error().chain().find(c.expected), std::string::npos) << package.error().chain();
  }
}

// The feed is not signed; its version counts only when the package's signature names it.
TEST_F(UpdaterTest, APackageSignedForAnotherVersionIsRefused) {
  struct Case {
    const char* name;
    std::string comment;
    std::string expected;
  };
  // Each comment is signed by the trusted key but names a different version or none, so only the
  // version check can reject the release.
  const Case cases[] = {
      {"an old package offered as new", write_release_comment(0, "tarvo-desktop", "0.2.5", 7),
       "The release 9.9.9 is refused: its package is signed as version 0.2.5"},
      {"a signature without a version", "timestamp:0\tfile:tarvo-desktop",
       "The release 9.9.9 is refused: its signature names no version"},
      {"the version twice", "version:9.9.9\tversion:0.2.5",
       "The release 9.9.9 is refused: its signature names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("9.9.9", "program", key_, {}, c.comment);
    auto found = rt_.block_on(updater().check());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message(), c.expected);
  }
  publish("9.9.9", "program", key_);
  auto found = rt_.block_on(updater().check());
  ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "" : found.error().chain());
  // With a correct comment the release passes, and its signed size, the 7 bytes of "program",
  // reaches the found release.
  EXPECT_EQ((*found)->size, 7u);
}

// Replies that are longer than the signed package, or shorter than they say, with and without a
// length, each fail with their cause.
TEST_F(UpdaterTest, ARefusedDownloadSaysWhy) {
  // 100000 bytes against a signed size of 7, sent both with a Content-Length and chunked.
  const std::string big(100000, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Ten chunks of 10000 bytes (hex 2710) carry the same 100000 bytes without a length header.
  for (int i = 0; i < 10; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", 10000, big.substr(0, 10000));
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {"longer, with a length", core::testing::ScriptedServer::reply("200 OK", big),
       "the reply is too large: more than 7 bytes"},
      {"longer, chunked", chunked, "the reply is too large: more than 7 bytes"},
      {"cut off", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nprog",
       "the reply was cut off after 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case serves its reply from a scripted server, and the manifest's absolute url points
    // the download there.
    core::testing::ScriptedServer server(c.reply);
    publish("0.2.7", "program", key_, {}, std::nullopt, server.base() + "/tarvo-desktop");
    auto u = updater();
    auto found = rt_.block_on(u.check());
    ASSERT_TRUE(found.ok() && found->has_value());
    auto package = rt_.block_on(u.download(**found));
    ASSERT_FALSE(package.ok());
    EXPECT_EQ(package.error().message(), "Could not download " + server.base() + "/tarvo-desktop");
    EXPECT_NE(package.error().chain().find(c.expected), std::string::npos) << package.error().chain();
  }

  // A signed size beyond what an update may have is refused before anything is fetched.
  publish("0.2.7", "program", key_, {}, write_release_comment(0, "tarvo-desktop", "0.2.7", 1ull << 40));
  auto u = updater();
  auto found = rt_.block_on(u.check());
  ASSERT_TRUE(found.ok() && found->has_value());
  auto package = rt_.block_on(u.download(**found));
  ASSERT_FALSE(package.ok());
  EXPECT_NE(package.error().message().find("too large"), std::string::npos) << package.error().message();
}

// A complete reply shorter than the signed package is a short download, not a forgery.
TEST_F(UpdaterTest, AShortPackageSaysItIsShort) {
  const std::string package(200000, 'p');
  // 150000 of the 200000 signed bytes, sent once with a matching Content-Length and once ending at
  // the connection close.
  const std::string short_body = package.substr(0, 150000);
  const std::string replies[] = {
      core::testing::ScriptedServer::reply("200 OK", short_body),
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + short_body,  // no length: up to the close
  };
  for (const auto& reply : replies) {
    core::testing::ScriptedServer server(reply);
    publish("0.2.7", package, key_, {}, std::nullopt, server.base() + "/tarvo-desktop");
    auto u = updater();
    auto found = rt_.block_on(u.check());
    ASSERT_TRUE(found.ok() && found->has_value());
    auto got = rt_.block_on(u.download(**found));
    ASSERT_FALSE(got.ok());
    // Both reply forms give the same message, naming the bytes received and the bytes signed.
    EXPECT_EQ(
        got.error().chain(),
        "The download of 0.2.7 was cut short: 150000 of its 200000 bytes came. It will be tried "
        "again at the next check.");
  }
}

// A host that sends the signed package a byte at a time holds the download only until the stall
// window ends, not for the whole time-out.
TEST_F(UpdaterTest, AStalledDownloadEndsAtTheStallWindow) {
  const std::string package(200000, 'p');
  // reply.size() - package.size() is the header length, so the count passed below is the header
  // plus the first 1000 bytes of the body.
  const auto reply = core::testing::ScriptedServer::reply("200 OK", package);
  core::testing::ScriptedServer server(
      reply, core::testing::ScriptedServer::Trickle{reply.size() - package.size() + 1000, 100ms});
  publish("0.2.7", package, key_, {}, std::nullopt, server.base() + "/tarvo-desktop");
  // Starts from the usual configuration, then makes the stall window far shorter than the overall
  // time-out, so the message shows which one ended the download.
  UpdaterConfig c = updater().config();
  c.stall_window = 500ms;
  c.download_timeout = 30s;
  auto u = Updater::create(c);
  ASSERT_TRUE(u.ok());
  auto found = rt_.block_on(u->check());
  ASSERT_TRUE(found.ok() && found->has_value());
  auto got = rt_.block_on(u->download(**found));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().chain(),
            "Could not download " + server.base() +
                "/tarvo-desktop: the reply stalled: fewer than 65536 bytes came in 0.5 s");
}

TEST_F(UpdaterTest, UnreachableFeedAndMissingManifestFail) {
  // A port nobody listens on: the service's, once it has stopped.
  auto base = service_->base_url();
  // The updater is made while the service still runs, so its base url names a real port, which is
  // then closed.
  auto gone = updater(base);
  service_.reset();
  auto unreachable = rt_.block_on(gone.check());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message(), "Could not fetch the release manifest " + base + "/downloads/update.json");

  // Rerunning SetUp wipes the folder and starts a new service with an empty feed, so update.json
  // is missing and the request gets 404.
  SetUp();
  auto missing = rt_.block_on(updater().check());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Release manifest request failed with status: `404`");
}

TEST_F(UpdaterTest, FailedDownloadCanBeRetried) {
  publish("0.2.7", "new program", key_);
  // Moving the package out of the feed makes the download return 404 while check still succeeds.
  fs::rename(dir_ / "feed" / "tarvo-desktop", dir_ / "held-back");
  auto u = updater();
  auto found = rt_.block_on(u.check());
  ASSERT_TRUE(found.ok() && found->has_value());
  auto failed = rt_.block_on(u.download(**found));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Download request failed with status: `404`");

  fs::rename(dir_ / "held-back", dir_ / "feed" / "tarvo-desktop");
  // The same found release is downloaded again after the package is restored, so a failed download
  // leaves the updater usable.
  auto package = rt_.block_on(u.download(**found));
  ASSERT_TRUE(package.ok()) << package.error().chain();
  EXPECT_EQ(*package, bytes_of("new program"));
}

TEST_F(UpdaterTest, PlainHttpOnlyToLoopback) {
  UpdaterConfig c;
  // A plain-http feed on a non-loopback host is accepted by create and refused only when check
  // runs.
  c.base_url = "http://updates.example.org";
  c.public_key = public_key_setting(key_.public_key());
  c.current_version = "0.2.6";
  auto u = Updater::create(std::move(c));
  ASSERT_TRUE(u.ok());
  auto found = rt_.block_on(u->check());
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().chain().find("only loopback addresses may go unencrypted"), std::string::npos);
}

TEST_F(UpdaterTest, InstallReplacesTheExecutable) {
  const auto exe = dir_ / "installed" / "tarvo-desktop";
  fs::create_directories(exe.parent_path());
  // /bin/true is installed with mode 0750 and then replaced by the bytes of /bin/false, whose
  // nonzero exit shows that the new file ran.
  fs::copy_file("/bin/true", exe);
  ASSERT_EQ(::chmod(exe.c_str(), 0750), 0);
  const auto new_program = read_file("/bin/false");
  auto u = updater();
  auto installed = u.install({"0.2.7", "", "", "", std::nullopt}, bytes_of(new_program));
  ASSERT_TRUE(installed.ok()) << installed.error().chain();
  EXPECT_EQ(read_file(exe), new_program);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // the old file's mode
  // The installed program runs: it is /bin/false now.
  EXPECT_NE(std::system(exe.c_str()), 0);
  // Nothing but the executable is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);

  // A folder that does not exist: a failure, not a success.
  UpdaterConfig c = u.config();
  c.executable = dir_ / "missing-folder" / "tarvo-desktop";
  auto blocked = Updater::create(c)->install({"0.2.8", "", "", "", std::nullopt}, bytes_of("x"));
  EXPECT_FALSE(blocked.ok());
}

TEST(Minisign, KeysAndSignaturesRoundTrip) {
  auto key = generate_secret_key();
  auto setting = public_key_setting(key.public_key());
  EXPECT_EQ(setting.size(), 152u);  // the configured form: the key file, base64
  // Both the base64 setting and the public key file text must parse back to the same key and id.
  for (const auto& text : {setting, public_key_file(key.public_key())}) {
    auto parsed = parse_public_key(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
    EXPECT_EQ(parsed->key, key.public_key().key);
    EXPECT_EQ(parsed->key_id, key.key_id);
  }
  auto reread = parse_secret_key_file(secret_key_file(key));
  ASSERT_TRUE(reread.ok()) << reread.error().chain();
  EXPECT_EQ(reread->key, key.key);

  const auto data = bytes_of("package bytes");
  auto sig = sign(key, data, "trusted words");
  auto verified = verify_signature(key.public_key(), data, sig);
  ASSERT_TRUE(verified.ok()) << verified.error().chain();
  EXPECT_EQ(*verified, "trusted words");
  auto comment = verified_trusted_comment(key.public_key(), sig);
  ASSERT_TRUE(comment.ok()) << comment.error().chain();
  EXPECT_EQ(*comment, "trusted words");
  // The trusted comment is covered by the global signature.
  auto forged = sig;
  // 13 is the length of "trusted words"; changing one letter of the comment must break both
  // checks.
  forged.replace(forged.find("trusted words"), 13, "trusted wordz");
  EXPECT_FALSE(verify_signature(key.public_key(), data, forged).ok());
  EXPECT_FALSE(verified_trusted_comment(key.public_key(), forged).ok());
  EXPECT_FALSE(verify_signature(key.public_key(), data, "not a signature").ok());
  EXPECT_FALSE(parse_public_key("RWQ=").ok());
}

// The minisign tool, where installed, accepts what this code signs.
TEST(Minisign, CrossCheckWithTheMinisignTool) {
  // Skips rather than fails when the minisign tool is not on the PATH.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  const auto dir = fs::temp_directory_path() / fmt::format("tarvo-minisign-{}", ::getpid());
  fs::create_directories(dir);
  auto key = generate_secret_key();
  write_file(dir / "key.pub", public_key_file(key.public_key()));
  write_file(dir / "package", "package bytes");
  write_file(dir / "package.minisig", sign(key, bytes_of("package bytes"), "cross check"));
  // -V verifies, -m names the signed file and -p the public key; the tool's exit status is the
  // result.
  const auto cmd = fmt::format("minisign -Vm '{}' -p '{}' >/dev/null 2>&1", (dir / "package").string(),
                               (dir / "key.pub").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  fs::remove_all(dir);
}

TEST(Versions, CompareNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Parts compare as numbers (10 is above 9), missing parts count as 0, a pre-release sorts below
  // its release and a leading v is ignored.
  const Case cases[] = {{"0.2.10", "0.2.9", 1}, {"0.2.6", "0.2.6", 0}, {"1.0", "1.0.0", 0},
                        {"0.3.0-beta", "0.3.0", -1}, {"v1.2.3", "1.2.3", 0}, {"0.2.6", "0.10.0", -1}};
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r.ok()) << c.a;
    EXPECT_EQ(*r, c.order) << c.a << " vs " << c.b;
  }
  // "" and "1.2." leave an empty part, "1..2" has an empty middle part, "x.y" has no digits, and
  // "-1" leaves nothing before the dash.
  for (const char* bad : {"", "1..2", "x.y", "1.2.", "-1"}) EXPECT_FALSE(compare_versions(bad, "1").ok()) << bad;
}

}  // namespace

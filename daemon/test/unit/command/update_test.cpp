/*
 * Tests the update command end to end against fake tools and real keys. update_daemon checks a
 * request, downloads it with curl, and verifies its SHA-256, signature and version. It then writes
 * a pending record in update/ and starts the helper without waiting for it. The suite makes its
 * keys and signatures once with openssl, while each case runs in a TempWorkDir of its own, so
 * update/ paths and the lock file resolve inside it. Other cases cover the busy lock,
 * confirm_update and update_result over the files the helper shares, and resume_update continuing
 * or discarding an update left at start.
 */
#include "command/update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/text.hpp"
#include "command/context.hpp"
#include "command/package_check.hpp"
#include "command/update_store.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Under systemd the helper gets a transient unit of its own, collected when it ends and started
// without blocking or any start timeout. Otherwise it is run directly with the same run and
// state-directory words.
TEST(UpdateHelper, StartedInAUnitOfItsOwnWhereSystemdRuns) {
  const std::string helper = "/usr/lib/zendrix-daemon/zendrix-update";
  EXPECT_EQ(helper_command(true, helper, "/var/lib/zd"),
            (std::vector<std::string>{"systemd-run", "--unit", "zendrix-daemon-update", "--collect", "--quiet",
                                      "--no-block", "--property=TimeoutStartSec=infinity", helper, "run",
                                      "/var/lib/zd"}));
  EXPECT_EQ(helper_command(false, helper, "/var/lib/zd"), (std::vector<std::string>{helper, "run", "/var/lib/zd"}));
}

class Update : public ::testing::Test {
 protected:
  // Made once per suite: two Ed25519 keys and one ECDSA P-256 key, each signing the same package
  // bytes, plus the package's hex SHA-256.
  static void SetUpTestSuite() {
    keys_ = new test::TempWorkDir;  // also the working directory until the first case makes its own
    const std::string script =
        "set -e; printf '%s' 'package bytes' > package\n"
        "for k in ed25519 other; do openssl genpkey -algorithm ED25519 -out $k.key 2>/dev/null;"
        " openssl pkey -in $k.key -pubout -out $k.pub; done\n"
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ecdsa.key 2>/dev/null\n"
        "openssl pkey -in ecdsa.key -pubout -out ecdsa.pub\n"
        "openssl pkeyutl -sign -inkey ed25519.key -rawin -in package | base64 -w0 > ed25519.sig\n"
        "openssl pkeyutl -sign -inkey other.key -rawin -in package | base64 -w0 > other.sig\n"
        "openssl dgst -sha256 -sign ecdsa.key package | base64 -w0 > ecdsa.sig\n"
        "sha256sum package | cut -d' ' -f1 > package.sha256\n";
    // set -e makes any failing step the script's exit status, so a missing tool fails the suite
    // here.
    ASSERT_EQ(std::system(script.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  // Paths in the suite's key directory, which outlives each case's own directory.
  static std::string key(const std::string& name) { return (keys_->path() / name).string(); }
  static std::string text_of(const std::string& name) {
    // Trimmed so that digests and signatures compare as bare text, without sha256sum's trailing
    // newline.
    return std::string(text::trim(test::TempWorkDir::read_file(keys_->path() / name)));
  }

  // Every case starts with updates on, the Ed25519 public key, and 0.2.0 as the running version.
  Update() {
    settings->key_file = key("ed25519.pub");
    settings->version = "0.2.0";
    context.update = settings;
  }
  // A request whose digest defaults to 64 a's, with a fixed signature text that no key verifies.
  data::UpdatePackage package(std::string sha256 = std::string(64, 'a'), std::string url = "http://127.0.0.1:9/p.deb") {
    return {std::move(url), std::move(sha256), "c2ln"};
  }
  // A request for the bytes the suite signed, with their real digest and the named signature.
  data::UpdatePackage signed_package(const std::string& signature = "ed25519.sig") {
    return {"http://127.0.0.1:9/p.deb", text_of("package.sha256"), text_of(signature)};
  }
  // A curl that writes the package, and a dpkg-deb that describes it.
  void serve(const std::string& version, const std::string& name = "zendrix-daemon") {
    // The fake curl writes the package bytes to the path following -o. The fake dpkg-deb describes
    // a package with the given name and version, the fake dpkg reports amd64, and the helper fake
    // exits at once.
    tools.add("curl", "", "", 0, R"(prev=; for a; do [ "$prev" = -o ] && printf 'package bytes' > "$a"; prev=$a; done)");
    tools.add("dpkg-deb", "Package: " + name + "\nArchitecture: amd64\nVersion: " + version + "\n");
    tools.add("dpkg", "amd64\n");
    tools.add("zendrix-update");
  }
  // True once any recorded call starts with tool.
  bool ran(const std::string& tool) const {
    for (const auto& call : tools.calls()) {
      if (call.front() == tool) return true;
    }
    return false;
  }
  // The helper is started and left to run: its call shows up a moment later.
  bool helper_started() const {
    // Polls up to 1000 times, 10 ms apart (about 10 s), because the helper is started and left to
    // run on its own.
    for (int i = 0; i < 1000 && !ran("zendrix-update"); ++i) std::this_thread::sleep_for(10ms);
    return ran("zendrix-update");
  }

  static test::TempWorkDir* keys_;
  test::TempWorkDir dir;
  test::FakeTools tools;
  // Set into context.update by the constructor, so cases change the key or version through
  // settings.
  std::shared_ptr<UpdateSettings> settings = std::make_shared<UpdateSettings>();
  CommandContext context;
};
test::TempWorkDir* Update::keys_ = nullptr;

TEST_F(Update, RefusedBeforeAnyDownload) {
  // Each case fails before curl runs: updates are off without a key file, the digest is not 64 hex
  // digits, or the url is neither http nor https.
  const struct {
    const char* name;
    data::UpdatePackage request;
    bool key = true;
    const char* error;
  } cases[] = {
      {"no key", package(), false, "Updates are off: ZENDRIK_UPDATE_KEY is not set"},
      {"short sha256", package("abc"), true, "sha256 must be 64 hexadecimal digits"},
      {"sha256 not hex", package(std::string(63, 'a') + "g"), true, "sha256 must be 64 hexadecimal digits"},
      {"a file url", package(std::string(64, 'a'), "file:///etc/shadow"), true,
       "the package's url must be http:// or https://"},
  };
  tools.add("curl");
  for (const auto& c : cases) {
    // key.pem is never created, and the expected errors show these requests are refused before the
    // key is read.
    settings->key_file = c.key ? std::optional<std::string>("key.pem") : std::nullopt;
    auto r = update_daemon(c.request, context);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  EXPECT_FALSE(ran("curl"));
}

// An update is in flight from its request until its helper wrote its end,
// whoever holds the lock meanwhile: a second request is refused at once.
TEST_F(Update, BusyWhileAnUpdateIsInFlight) {
  serve("0.3.0");
  // Holding the lock and having a recorded step that has not ended each make a request busy on
  // their own: two cases use only the record, one only the lock.
  const struct {
    const char* name;
    std::optional<update::Step> recorded;
    bool lock_held;
  } cases[] = {
      {"the helper holds the lock", std::nullopt, true},
      {"the helper was asked for but does not run yet", update::Step::pending, false},
      {"installed, waiting for the new daemon", update::Step::installed, false},
      {"a daemon downloads", update::Step::downloading, true},
  };
  for (const auto& c : cases) {
    // Rebuilt from empty so no earlier case's record reaches this one.
    fs::remove_all("update");
    fs::create_directories("update");
    if (c.recorded) {
      update::Record r;
      r.step = *c.recorded;
      ASSERT_TRUE(update::save_record(r));
    }
    const int fd = ::open(update::lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file, so a second open here is refused
    // as the helper's would be.
    if (c.lock_held) ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto r = update_daemon(signed_package(), context);
    ::close(fd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "An update is already running") << c.name;
  }
  // Busy refusals all come before any download.
  EXPECT_FALSE(ran("curl"));
  // Once the last one ended, the next is taken.
  update::Record done;
  // A record whose step has ended no longer blocks, and the next request starts its helper.
  done.step = update::Step::confirmed;
  ASSERT_TRUE(update::save_record(done));
  EXPECT_TRUE(update_daemon(signed_package(), context));
  EXPECT_TRUE(helper_started());
}

// Whatever fails after the download started, the downloaded bytes are gone
// and no update is left in flight.
TEST_F(Update, AFailedCheckLeavesNothingBehind) {
  // The fake curl writes the output file even when it exits with an error, so each case also
  // checks that a partial download is removed.
  const std::string write_output = R"(prev=; for a; do [ "$prev" = -o ] && printf 'package bytes' > "$a"; prev=$a; done)";
  // The curl exit codes: 22 for an HTTP error, 63 for exceeding --max-filesize, 28 for a timeout,
  // and 0 with bytes whose digest is not the requested 64 a's.
  const struct {
    const char* name;
    int curl_code;
    const char* error_start;
  } cases[] = {
      {"server error", 22, "the package could not be downloaded: "},
      {"too large", 63, "the package is larger than 64 MiB"},
      {"stalled", 28, "the download stalled (nothing for 30 s) or took longer than 10 min"},
      {"other bytes", 0, "the package's SHA-256 is "},
  };
  // The download's path is derived from the requested digest.
  const std::string file = update::package_path(std::string(64, 'a'));
  for (const auto& c : cases) {
    tools.add("curl", "", "curl: (22) The requested URL returned error: 404\n", c.curl_code, write_output);
    auto r = update_daemon(package(), context);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << c.name << ": " << r.error().message;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    // No record is left, so no update is in flight.
    EXPECT_FALSE(fs::exists(update::record_file)) << c.name;
  }
  // The download is bounded as promised, ends with the daemon, and goes to
  // a name of its own.
  const auto call = tools.calls().back();
  // 67108864 is 64 MiB and 600 s is 10 min, the limits named in the errors above. Each word may
  // appear anywhere in the call.
  for (const char* word : {"--max-filesize", "67108864", "--max-time", "600", "-o"}) {
    EXPECT_NE(std::find(call.begin(), call.end(), word), call.end()) << word;
  }
  EXPECT_NE(std::find(call.begin(), call.end(), file), call.end());
}

TEST_F(Update, TheSignatureTheKeysAndTheVersionDecide) {
  // Two keys in one file (a key being replaced): either signs.
  const std::string both = (dir.path() / "both.pub").string();
  test::TempWorkDir::write_file(both, test::TempWorkDir::read_file(key("other.pub")) +
                                          test::TempWorkDir::read_file(key("ed25519.pub")));
  const std::string empty = (dir.path() / "empty.pub").string();
  test::TempWorkDir::write_file(empty, "not a key\n");
  // A Debian revision, 0.2.0-1, counts as newer than the running 0.2.0. A version equal to
  // update/highest is refused as not newer, and one below it as older.
  const struct {
    const char* name;
    std::string keys;
    const char* signature;
    const char* version;
    const char* highest;  // update/highest, when written
    std::string answer;   // "" when accepted
  } cases[] = {
      {"newer, Ed25519", key("ed25519.pub"), "ed25519.sig", "0.3.0", nullptr, ""},
      {"newer, ECDSA P-256", key("ecdsa.pub"), "ecdsa.sig", "0.3.0", nullptr, ""},
      {"the second key of two", both, "ed25519.sig", "0.3.0", nullptr, ""},
      {"the first key of two", both, "other.sig", "0.3.0", nullptr, ""},
      {"a Debian revision of the running version", key("ed25519.pub"), "ed25519.sig", "0.2.0-1", nullptr, ""},
      {"a key not in the file", key("ed25519.pub"), "other.sig", "0.3.0", nullptr,
       "the package's signature does not match ZENDRIK_UPDATE_KEY"},
      {"a file without a key", empty, "ed25519.sig", "0.3.0", nullptr,
       "ZENDRIK_UPDATE_KEY (" + empty + ") holds no public key"},
      {"older", key("ed25519.pub"), "ed25519.sig", "0.0.1", nullptr, "the package's version 0.0.1 is older than 0.2.0"},
      {"the one that runs", key("ed25519.pub"), "ed25519.sig", "0.2.0", nullptr,
       "the package's version 0.2.0 is the one that runs"},
      {"older than one accepted before", key("ed25519.pub"), "ed25519.sig", "0.3.0", "0.4.0",
       "the package's version 0.3.0 is older than 0.4.0"},
      {"the one accepted before", key("ed25519.pub"), "ed25519.sig", "0.4.0", "0.4.0",
       "the package's version 0.4.0 is not newer than 0.4.0"},
      {"not a version", key("ed25519.pub"), "ed25519.sig", "latest", nullptr,
       "the package's version 'latest' is not valid"},
  };
  for (const auto& c : cases) {
    // Clearing update/ drops the previous case's highest file and record. The highest file is
    // written again only where a case sets one.
    fs::remove_all("update");
    if (c.highest) {
      fs::create_directories("update");
      dir.write(update::highest_file, std::string(c.highest) + "\n");
    }
    // Served again for each case, since the version that dpkg-deb reports differs.
    serve(c.version);
    tools.clear_calls();
    settings->key_file = c.keys;
    auto r = update_daemon(signed_package(c.signature), context);
    // The package's path follows from its digest, so its presence can be checked whether the
    // request was accepted or refused.
    const std::string file = update::package_path(text_of("package.sha256"));
    if (c.answer.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, std::string("Updating to ") + c.version) << c.name;
      const auto record = update::load_record();
      ASSERT_TRUE(record) << c.name;
      EXPECT_EQ(record->step, update::Step::pending) << c.name;
      EXPECT_EQ(record->to, c.version) << c.name;
      EXPECT_EQ(record->package, file) << c.name;
      EXPECT_TRUE(fs::exists(file)) << c.name;
      // An accepted version becomes the new highest, so the same package would be refused next
      // time.
      EXPECT_EQ(text::trim(dir.read(update::highest_file)), c.version) << c.name;
      EXPECT_TRUE(helper_started()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.answer) << c.name;
      // A refused package is deleted and leaves no record and no helper.
      EXPECT_FALSE(fs::exists(file)) << c.name;
      EXPECT_FALSE(fs::exists(update::record_file)) << c.name;
      EXPECT_FALSE(ran("zendrix-update")) << c.name;
    }
  }
}

TEST_F(Update, PackageDigestAndSignatureOfAFile) {
  // file_sha256 matches sha256sum's hex digest, and a missing file gives no result.
  EXPECT_EQ(*file_sha256(key("package")), text_of("package.sha256"));
  EXPECT_FALSE(file_sha256(key("nothing-here")));
  // check_signature takes raw signature bytes, so the base64 text is decoded first. The ECDSA
  // signature fails under the Ed25519 key, and an empty signature fails outright.
  const auto sig = text::from_base64(text_of("ecdsa.sig"));
  EXPECT_TRUE(check_signature(key("package"), *sig, key("ecdsa.pub")));
  EXPECT_FALSE(check_signature(key("package"), *sig, key("ed25519.pub")));
  EXPECT_FALSE(check_signature(key("package"), "", key("ecdsa.pub")));
}

TEST_F(Update, ConfirmedByTheDaemonThePackageBrought) {
  fs::create_directories("update");
  // The confirmed file is written only when the step is installing or installed and the running
  // version equals the record's to with epoch and revision dropped. The file holds the record's to
  // exactly as written.
  const struct {
    const char* name;
    update::Step step;
    const char* to;
    const char* running;
    bool confirmed;
  } cases[] = {
      {"its version", update::Step::installed, "0.3.0", "0.3.0", true},
      {"with a Debian revision", update::Step::installed, "0.3.0-1", "0.3.0", true},
      {"with an epoch", update::Step::installed, "1:0.3.0-1", "0.3.0", true},
      {"during the install", update::Step::installing, "0.3.0-1", "0.3.0", true},
      {"the daemon before it", update::Step::installed, "0.3.0", "0.2.0", false},
      {"before the install", update::Step::pending, "0.3.0", "0.3.0", false},
      {"after the end", update::Step::rolled_back, "0.3.0", "0.3.0", false},
  };
  for (const auto& c : cases) {
    // Removed for each case, so no case can pass on the previous case's file.
    fs::remove(update::confirmed_file);
    update::Record r;
    r.step = c.step;
    r.to = c.to;
    ASSERT_TRUE(update::save_record(r));
    confirm_update(c.running);
    EXPECT_EQ(fs::exists(update::confirmed_file), c.confirmed) << c.name;
    if (c.confirmed) EXPECT_EQ(dir.read(update::confirmed_file), c.to) << c.name;
  }
  // The helper of the version before this one waits for the same file.
  fs::remove(update::record_file);
  fs::remove(update::confirmed_file);
  // With no record at all, pending.json's from and to are used instead, and its to is written as
  // the confirmation.
  dir.write("update/pending.json", R"({"from":"0.2.0","to":"0.3.0"})");
  confirm_update("0.3.0");
  EXPECT_EQ(dir.read(update::confirmed_file), "0.3.0");

  // Without a result file there is no result. Once one exists, its fields read back as JSON.
  EXPECT_FALSE(update_result());
  dir.write(update::result_file, R"({"from":"0.2.0","to":"0.3.0","result":"rolled back","reason":"why"})");
  EXPECT_EQ(update_result()->value("result", ""), "rolled back");
}

TEST_F(Update, AtStartAnInterruptedUpdateGoesOn) {
  tools.add("zendrix-update");
  const struct {
    const char* name;
    update::Step step;
    bool lock_held;
    bool helper_started;
    const char* result;  // result.json's, when one is written
  } cases[] = {
      {"cut short during the download", update::Step::downloading, false, false, "failed"},
      {"accepted, the helper never ran", update::Step::pending, false, true, nullptr},
      {"cut short during dpkg -i", update::Step::installing, false, true, nullptr},
      {"cut short during the wait", update::Step::installed, false, true, nullptr},
      {"the helper still runs", update::Step::installed, true, false, nullptr},
      {"ended", update::Step::confirmed, false, false, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove_all("update");
    fs::create_directories("update");
    update::Record r;
    r.step = c.step;
    r.to = "0.3.0";
    r.package = update::package_path("ab");
    ASSERT_TRUE(update::save_record(r));
    // Three files sit in update/: the record's package, another digest's cut-short download, and
    // download.deb.
    dir.write(r.package, "bytes");
    dir.write(update::package_path("cd"), "a download cut short");
    dir.write("update/download.deb", "an older daemon's");
    // The lock file is opened in every case but locked only where a helper is meant to be running.
    const int fd = ::open(update::lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (c.lock_held) ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    tools.clear_calls();
    // With false the daemon is not under the service, so it starts the helper directly, as the
    // expected call words show.
    resume_update(*settings, false);
    ::close(fd);
    // (Where none is started, a start would have shown up by the end of the case.)
    EXPECT_EQ(c.helper_started ? helper_started() : ran("zendrix-update"), c.helper_started) << c.name;
    if (c.helper_started) {
      EXPECT_EQ(tools.calls().back(), (std::vector<std::string>{"zendrix-update", "run", fs::current_path().string()}));
    }
    // Steps that have ended, including a downloading step turned failed, make in_flight false.
    const bool in_flight = !update::ended(update::load_record()->step);
    // The package of an update in flight stays; every other download goes,
    // unless a helper is at work.
    EXPECT_EQ(fs::exists(r.package), in_flight || c.lock_held) << c.name;
    // Downloads not named by the record survive only while the lock is held.
    EXPECT_EQ(fs::exists(update::package_path("cd")), c.lock_held) << c.name;
    EXPECT_EQ(fs::exists("update/download.deb"), c.lock_held) << c.name;
    if (c.result) {
      EXPECT_EQ(update_result()->value("result", ""), c.result) << c.name;
      EXPECT_EQ(update::load_record()->step, update::Step::failed) << c.name;
    }
  }
  // Under the service, its own start resumes the helper.
  tools.clear_calls();
  resume_update(*settings, true);
  EXPECT_FALSE(ran("zendrix-update"));
  // The version that runs is the lowest one an update may bring from now on.
  EXPECT_EQ(text::trim(dir.read(update::highest_file)), "0.2.0");
}

}  // namespace
}  // namespace zd

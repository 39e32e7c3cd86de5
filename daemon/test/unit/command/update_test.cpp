#include "command/update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "command/context.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(UpdateHelper, StartedInAUnitOfItsOwnWhereSystemdRunsElseToldTheDaemonsPid) {
  const std::vector<std::string> tail = {"/usr/lib/zendrix-daemon/zendrix-update", "/var/lib/zd",
                                         "/var/lib/zd/update/download.deb", "0.2.0", "0.3.0", "180"};
  std::vector<std::string> systemd = {"systemd-run", "--unit", "zendrix-daemon-update", "--collect", "--quiet",
                                      "--no-block", "--property=TimeoutStartSec=infinity"};
  systemd.insert(systemd.end(), tail.begin(), tail.end());
  std::vector<std::string> detached = tail;
  detached.push_back("4242");
  for (const bool with_systemd : {true, false}) {
    EXPECT_EQ(helper_command(with_systemd, tail[0], tail[1], tail[2], tail[3], tail[4], 180s, 4242),
              with_systemd ? systemd : detached);
  }
}

class Update : public ::testing::Test {
 protected:
  Update() {
    settings->key_file = (dir.path() / "key.pem").string();
    settings->version = "0.2.0";
    context.update = settings;
  }
  data::UpdatePackage package(std::string sha256 = std::string(64, 'a'), std::string url = "http://127.0.0.1:9/p.deb") {
    return {std::move(url), std::move(sha256), "c2ln"};
  }
  bool curl_ran() const {
    for (const auto& call : tools.calls()) {
      if (call.front() == "curl") return true;
    }
    return false;
  }

  test::TempWorkDir dir;
  test::FakeTools tools;
  std::shared_ptr<UpdateSettings> settings = std::make_shared<UpdateSettings>();
  CommandContext context;
};

TEST_F(Update, RefusedBeforeAnyDownload) {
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
    settings->key_file = c.key ? std::optional<std::string>("key.pem") : std::nullopt;
    auto r = update_daemon(c.request, context);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  EXPECT_FALSE(curl_ran());
}

TEST_F(Update, BusyWhileTheHelperHoldsTheLock) {
  tools.add("curl");
  fs::create_directories("update");
  const int fd = ::open("update/update.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // flock locks belong to the open file, so a second open here is refused
  // as the helper's would be.
  auto r = update_daemon(package(), context);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "An update is already running");
  EXPECT_FALSE(curl_ran());
}

// Whatever fails after the download started, the downloaded bytes are gone.
TEST_F(Update, AFailedCheckLeavesNothingBehind) {
  const std::string write_output = R"(prev=; for a; do [ "$prev" = -o ] && printf 'package bytes' > "$a"; prev=$a; done)";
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
  for (const auto& c : cases) {
    tools.add("curl", "", "curl: (22) The requested URL returned error: 404\n", c.curl_code, write_output);
    auto r = update_daemon(package(), context);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << c.name << ": " << r.error().message;
    EXPECT_FALSE(fs::exists("update/download.deb")) << c.name;
    EXPECT_FALSE(fs::exists("update/pending.json")) << c.name;
  }
  // The download is bounded as promised, and goes where the checks look.
  const auto call = tools.calls().back();
  for (const char* word : {"--max-filesize", "67108864", "--max-time", "600", "-o", "update/download.deb"}) {
    EXPECT_NE(std::find(call.begin(), call.end(), word), call.end()) << word;
  }
}

TEST_F(Update, ConfirmedOnlyForTheVersionTheHelperWaitsFor) {
  fs::create_directories("update");
  dir.write("update/pending.json", R"({"from":"0.2.0","to":"0.3.0"})");
  confirm_update("0.2.0");
  EXPECT_FALSE(fs::exists("update/confirmed"));
  confirm_update("0.3.0");
  EXPECT_EQ(dir.read("update/confirmed"), "0.3.0");

  EXPECT_FALSE(update_result());
  dir.write("update/result.json", R"({"from":"0.2.0","to":"0.3.0","result":"rolled back","reason":"why"})");
  EXPECT_EQ(update_result()->value("result", ""), "rolled back");
}

}  // namespace
}  // namespace zd

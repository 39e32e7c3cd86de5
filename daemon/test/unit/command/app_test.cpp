/*
 * Tests set_app and its RunningApp slot end to end. Real shell-script apps are started from a
 * temporary working directory, and the test watches the files they write about themselves, the
 * captured log and /proc. A request is checked before anything changes. The app is then saved as
 * the app config, saved display settings are reapplied through xgamma, xinput and xrandr, and the
 * process starts; its name then fills the slot. A later set_app stops the previous app together
 * with everything it started. The Supervised fixture builds RunningApp with short restart waits to
 * test the restart policies and giving up after repeated quick ends.
 */
#include "command/app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/text.hpp"
#include "command/settings.hpp"
#include "support/capture_stderr.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using Call = test::FakeTools::Call;
namespace fs = std::filesystem;

// A process counts as alive when its /proc stat file reads as non-empty and its state is not Z. A
// reaped pid reads as empty.
bool alive(pid_t pid) {
  // A zombie no longer runs.
  const std::string stat = test::TempWorkDir::read_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

class AppLifecycle : public ::testing::Test {
 protected:
  // Each test gets a fresh RunningApp; Supervised replaces it with a configured one.
  void SetUp() override { running = std::make_shared<RunningApp>(); }
  void TearDown() override {
    // Leave nothing running for the next test.
    running.reset();
    // Dropping the fixture's reference to RunningApp is expected to stop the app, so every started
    // app must be gone within 5 s. An app that never wrote its pid file is skipped.
    for (const auto& name : started_) {
      const std::string pid = dir.read(name + ".pid");
      if (!pid.empty()) EXPECT_TRUE(eventually([&] { return !alive(std::stoi(pid)); }, 5s)) << name;
    }
  }

  // An app that notes its pid, arguments, environment and descriptors, then
  // does `body`.
  std::string write_app(const std::string& name, const std::string& body = "exec sleep 60") {
    // The pid goes to a .new file that is then renamed, so a reader cannot see a half-written
    // number. .ready is written last, after the args, env and descriptor notes are complete.
    const auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo $$ > " << name << ".pid.new; mv " << name << ".pid.new " << name << ".pid\n"
                        << "printf '%s\\n' \"$@\" > " << name << ".args\n"
                        << "env > " << name << ".env\n"
                        << "ls -l /proc/$$/fd > " << name << ".fds\n"
                        << "echo done > " << name << ".ready\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    // Each app name is kept so that TearDown can check that every started app stopped.
    started_.push_back(name);
    return path.string();
  }

  // The app's pid once it has noted everything about itself.
  pid_t pid_of(const std::string& name) {
    // Waiting for .ready rather than .pid makes sure the other notes are complete before the test
    // reads them.
    EXPECT_TRUE(eventually([&] { return dir.read(name + ".ready") == "done\n"; }));
    return std::stoi(dir.read(name + ".pid"));
  }

  // Gives the name of the app the slot holds, or nothing when the slot is empty.
  std::optional<std::string> slot() { return running->app_name(); }

  test::TempWorkDir dir;
  test::CaptureStderr log;
  std::shared_ptr<RunningApp> running;
  std::vector<std::string> started_;
};

TEST_F(AppLifecycle, AMissingExecutableIsRefusedBeforeAnythingChanges) {
  // The path names nothing, so the request fails before anything starts. No log line is written,
  // and the slot stays empty even after the pause.
  auto r = set_app({"ghost", {}, (dir.path() / "nothing-here").string(), {}}, running);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Executable does not exist");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(slot());
}

TEST_F(AppLifecycle, StartsWithArgumentsAndEnvironmentInOrderOfPrecedence) {
  ::setenv("CAMERA", "daemon camera", 1);
  ::setenv("KIOSK_URL", "daemon url", 1);
  const std::string exe = write_app("first");
  // The arguments hold a space, a dollar sign and an empty string. The app writes one per line, so
  // each must arrive whole and unchanged.
  const data::App app{"kiosk", {"--full screen", "$HOME", ""}, exe, {{"KIOSK_URL", "from env"}, {"EXTRA", "x"}}};
  auto r = set_app(app, running);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Running app kiosk " + exe);
  const pid_t pid = pid_of("first");
  EXPECT_TRUE(alive(pid));
  // `$HOME` arrives literally, so nothing expands the arguments. The empty third argument gives
  // the final blank line.
  EXPECT_EQ(dir.read("first.args"), "--full screen\n$HOME\n\n");
  const std::string env = dir.read("first.env");
  // Without app-vars.json the daemon's own CAMERA is inherited; env wins.
  EXPECT_NE(env.find("CAMERA=daemon camera\n"), std::string::npos);
  EXPECT_NE(env.find("KIOSK_URL=from env\n"), std::string::npos);
  EXPECT_NE(env.find("EXTRA=x\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return slot() == "kiosk"; }));
  // The started app is saved as the app config.
  EXPECT_TRUE(eventually([&] { return read_config<data::App>(settings_file::app_config) == app; }));
  // No earlier app ran, so nothing is killed.
  EXPECT_EQ(log.text().find("Kill"), std::string::npos);
}

TEST_F(AppLifecycle, SavedVariablesReachTheAppAndEnvOverridesThem) {
  ASSERT_TRUE(set_app_vars({"rtsp://cam", "https://kiosk"}));
  // Setting the same variables twice succeeds both times; the second call's reply text is checked.
  EXPECT_EQ(*set_app_vars({"rtsp://cam", "https://kiosk"}), "App vars set");
  const std::string exe = write_app("vars");
  // env's CAMERA overrides the saved camera, while the saved KIOSK_URL still comes through.
  ASSERT_TRUE(set_app({"v", {}, exe, {{"CAMERA", "mine"}}}, running));
  const pid_t pid = pid_of("vars");
  const std::string env = dir.read("vars.env");
  EXPECT_NE(env.find("CAMERA=mine\n"), std::string::npos);
  EXPECT_NE(env.find("KIOSK_URL=https://kiosk\n"), std::string::npos);
  // New variables are saved for the next start; the running app is left alone.
  ASSERT_TRUE(set_app_vars({"rtsp://other", "https://other"}));
  // The variables are saved as JSON with camera and kiosk_url keys in that order.
  EXPECT_EQ(dir.read("app-vars.json"), R"({"camera":"rtsp://other","kiosk_url":"https://other"})");
  // The 300 ms wait gives a wrongly triggered restart time to show up as a Kill in the log or a
  // dead pid.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(log.text().find("Kill"), std::string::npos);
}

TEST_F(AppLifecycle, TheAppGetsNoDescriptorOfTheDaemon) {
  dir.write("marker", "");
  const int leaked = ::open("marker", O_RDONLY);  // not close-on-exec
  ASSERT_TRUE(set_app({"fds", {}, write_app("fds"), {}}, running));
  // The descriptor is closed only after the app has listed its own, so it stayed open while the
  // app was spawned.
  pid_of("fds");
  ::close(leaked);
  const std::string fds = dir.read("fds.fds");
  EXPECT_EQ(fds.find("marker"), std::string::npos) << fds;
  // Standard input and standard error are /dev/null; stdout is not checked here.
  EXPECT_NE(fds.find("0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_NE(fds.find("2 -> /dev/null"), std::string::npos) << fds;
}

TEST_F(AppLifecycle, ANewStartStopsTheRunningApp) {
  ASSERT_TRUE(set_app({"old", {}, write_app("old"), {}}, running));
  const pid_t old_pid = pid_of("old");
  ASSERT_TRUE(eventually([&] { return slot() == "old"; }));

  const data::App next{"new", {}, write_app("new"), {}};
  ASSERT_TRUE(set_app(next, running));
  // The old app is named in a warning when it is stopped; the full log prefix is part of the
  // expected text.
  ASSERT_TRUE(eventually([&] { return log.text().find("WARN  zendrix_daemon::command] Kill old\n") != std::string::npos; }));
  // Stopping the old app may take up to 2.5 s here.
  EXPECT_TRUE(eventually([&] { return !alive(old_pid); }, 2500ms));
  // The end of the killed app is logged as a received kill.
  EXPECT_TRUE(eventually([&] { return log.text().find("Received kill") != std::string::npos; }));
  const pid_t new_pid = pid_of("new");
  EXPECT_TRUE(alive(new_pid));
  EXPECT_TRUE(eventually([&] { return slot() == "new"; }));
  EXPECT_TRUE(eventually([&] { return read_config<data::App>(settings_file::app_config) == next; }));
}

// A kiosk started through a launcher script, or a browser with helpers:
// stopping the app stops everything it started.
TEST_F(AppLifecycle, AStopEndsTheAppWithItsChildrenAndGrandchildren) {
  // The script starts a child shell, which puts a sleep in the background; each one notes its pid.
  // The parent waits for the grandchild's pid before replacing itself with a sleep, so all three
  // run when the next set_app arrives.
  const std::string family =
      "sh -c 'sleep 101 & echo $! > grandchild.pid; wait' & echo $! > child.pid\n"
      "while [ ! -s grandchild.pid ]; do sleep 0.05; done; exec sleep 60";
  ASSERT_TRUE(set_app({"family", {}, write_app("family", family), {}}, running));
  const pid_t parent = pid_of("family");
  ASSERT_TRUE(eventually([&] { return !dir.read("grandchild.pid").empty() && slot() == "family"; }));
  const pid_t child = std::stoi(dir.read("child.pid"));
  const pid_t grandchild = std::stoi(dir.read("grandchild.pid"));
  ASSERT_TRUE(alive(child) && alive(grandchild));

  ASSERT_TRUE(set_app({"next", {}, write_app("next"), {}}, running));
  pid_of("next");
  // Each of the three, not only the direct child, must end within 5 s.
  for (pid_t pid : {parent, child, grandchild}) EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5s)) << pid;
}

// The saved settings are applied again, in the order of the restore at
// start, before the app's process starts.
TEST_F(AppLifecycle, SavedSettingsAreAppliedBeforeTheAppStarts) {
  test::FakeTools tools;
  tools.add("xgamma");
  tools.add("xinput");
  // xrandr reports HDMI-1 as connected, so the saved rotation's screen exists and an --output call
  // follows the query.
  tools.add("xrandr", "Screen 0: minimum 1 x 1\nHDMI-1 connected primary 1280x800+0+0\n");
  dir.write(settings_file::gamma_config, R"({"gamma":{"value":0.8}})");
  dir.write(settings_file::xinput_config, R"({"xinput":"other"})");
  dir.write(settings_file::rotation_config, R"({"screen":"HDMI-1","orientation":"left"})");
  // The app appends its own entry to the fake tools' call log in the log's record format, so its
  // start is ordered among the tool calls.
  const std::string note = "printf 'app\\0\\036' >> '" + (tools.dir() / "calls.log").string() + "'; exec sleep 60";
  ASSERT_TRUE(set_app({"ordered", {}, write_app("ordered", note), {}}, running));
  pid_of("ordered");
  ASSERT_TRUE(eventually([&] { return !tools.calls().empty() && tools.calls().back() == Call{"app"}; }));
  std::vector<std::string> order;
  for (const auto& call : tools.calls()) order.push_back(call[0] + (call.size() > 1 ? " " + call[1] : ""));
  // One gamma call, four xinput property calls, then the xrandr query and the rotation, all before
  // the app starts.
  EXPECT_EQ(order, (std::vector<std::string>{"xgamma -gamma", "xinput set-prop", "xinput set-prop", "xinput set-prop",
                                             "xinput set-prop", "xrandr", "xrandr --output", "app"}));
  EXPECT_EQ(log.text().find("Failed"), std::string::npos) << log.text();
}

TEST_F(AppLifecycle, ReapplyFailuresAreLoggedAndTheAppStartsAnyway) {
  test::FakeTools tools;
  // xgamma and xinput each fail with exit code 1 and their own stderr. xrandr succeeds but lists
  // no HDMI-1, so the rotation fails as a missing screen.
  tools.add("xgamma", "", "Gamma values must be between  0.100 and 10.000\n", 1);
  tools.add("xinput", "", "unable to find device 9\n", 1);
  tools.add("xrandr", "Screen 0: minimum 1 x 1\n");
  dir.write(settings_file::gamma_config, R"({"gamma":{"value":0.8}})");
  dir.write(settings_file::xinput_config, R"({"xinput":"other"})");
  dir.write(settings_file::rotation_config, R"({"screen":"HDMI-1","orientation":"left"})");
  ASSERT_TRUE(set_app({"anyway", {}, write_app("anyway"), {}}, running));
  pid_of("anyway");
  const std::string text = log.text();
  // Each failure is logged with the setting in its debug form and the reason, yet the app still
  // starts.
  for (const char* line : {
           "ERROR zendrix_daemon::command] Failed to set brightness SetGamma { gamma: Value(0.8) } on run app: Gamma "
           "values must be between  0.100 and 10.000\n",
           "ERROR zendrix_daemon::command] Failed to set xinput transform XinputTransform { xinput: Other } on run app: "
           "unable to find device 9\n",
           "ERROR zendrix_daemon::command] Failed to set xrandr XrandrRotation { screen: \"HDMI-1\", orientation: Left } "
           "on run app: Screen does not exist\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The defaults ignore xinput's exit code.
  EXPECT_EQ(text.find("Failed to set default xinputs"), std::string::npos);
}

// When only saving fails, the tool did its part and is not blamed.
TEST_F(AppLifecycle, ASaveThatFailsIsNotATool) {
  test::FakeTools tools;
  tools.add("xgamma");
  tools.add("xinput");
  tools.add("xrandr", "Screen 0: minimum 1 x 1\n");
  const auto disk = dir.path() / "disk";
  fs::create_directory(disk);
  // A 16k tmpfs holds the gamma file so that it can later be made read-only. Mounting needs
  // privileges, so outside CI the test is skipped rather than failed.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
    if (std::getenv("CI")) FAIL() << "cannot mount a tmpfs here";
    GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  }
  test::TempWorkDir::write_file(disk / "gamma.json", R"({"gamma":{"value":0.8}})");
  // The settings file is a link into the mount, so reading it works while saving it fails.
  fs::create_symlink(disk / "gamma.json", dir.path() / settings_file::gamma_config);
  // Remounting read-only after the file is written leaves the save as the only step that fails.
  ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  ASSERT_TRUE(set_app({"saved", {}, write_app("saved"), {}}, running));
  pid_of("saved");
  ::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(log.text().find("Failed to set brightness"), std::string::npos) << log.text();
  // The gamma was applied, so only a warning about the save is logged, with the OS error, and the
  // tool is not reported as failed.
  EXPECT_NE(log.text().find("WARN  zendrix_daemon::command] Applied SetGamma { gamma: Value(0.8) } on run app, but "
                            "could not save gamma-config.json: Read-only file system (os error 30)\n"),
            std::string::npos)
      << log.text();
}

// Supervision, with waits shortened for the test.
class Supervised : public AppLifecycle {
 protected:
  // With these settings the restart waits start at 100 ms and grow to at most 400 ms. A run
  // shorter than 2 s counts as a quick end toward max_restarts.
  void supervise(AppSupervision::Policy policy, unsigned max_restarts = 10) {
    AppSupervision config;
    config.policy = policy;
    config.first_wait = 100ms;
    config.longest_wait = 400ms;
    config.healthy_run = 2s;
    config.max_restarts = max_restarts;
    // Replacing the fixture's RunningApp drops the one made in SetUp, or in an earlier call.
    running = std::make_shared<RunningApp>(config);
  }
  // The pids an app noted, one line per start.
  std::vector<std::string> starts_of(const std::string& name) {
    std::vector<std::string> out;
    const std::string text = dir.read(name + ".starts");
    // Each line of the .starts file is one start of the app, split with text::next_line.
    for (std::string_view rest = text; !rest.empty();) out.emplace_back(text::next_line(rest));
    return out;
  }
};

TEST_F(Supervised, AFailingAppIsStartedAgainWithGrowingWaitsThenGivenUp) {
  supervise(AppSupervision::Policy::on_failure, 3);
  // The app exits 3 at once, so every run ends long before healthy_run and each one counts toward
  // the limit of 3.
  ASSERT_TRUE(set_app({"flaky", {}, write_app("flaky", "echo $$ >> flaky.starts; exit 3"), {}}, running));
  ASSERT_TRUE(eventually([&] { return log.text().find("it stays down") != std::string::npos; }, 10s)) << log.text();
  EXPECT_EQ(starts_of("flaky").size(), 4u);  // the start and three restarts
  const std::string text = log.text();
  // The wait doubles from first_wait, 100 then 200 then 400 ms, where it reaches longest_wait.
  // After the fourth quick end in a row the app is given up.
  for (const char* line : {"INFO  zendrix_daemon::command] Restarting flaky in 100 ms: it ended with exit status: 3\n",
                           "INFO  zendrix_daemon::command] Restarting flaky in 200 ms: it ended with exit status: 3\n",
                           "INFO  zendrix_daemon::command] Restarting flaky in 400 ms: it ended with exit status: 3\n",
                           "ERROR zendrix_daemon::command] flaky ended 4 times in a row within 2 s of its start; it "
                           "stays down until the next set_app\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // 600 ms is longer than the longest wait, so a fifth start would have shown by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(starts_of("flaky").size(), 4u);
  // A given-up app leaves the slot empty.
  EXPECT_FALSE(slot());
}

TEST_F(Supervised, WhichEndsAreFollowedByARestart) {
  const struct {
    const char* name;
    AppSupervision::Policy policy;
    const char* body;
    bool restarted;
  } cases[] = {
      {"clean_on_failure", AppSupervision::Policy::on_failure, "exit 0", false},
      {"signal_on_failure", AppSupervision::Policy::on_failure, "kill -9 $$", true},
      {"clean_always", AppSupervision::Policy::always, "exit 0", true},
      {"failure_never", AppSupervision::Policy::never, "exit 1", false},
  };
  // on_failure restarts after a kill by signal but not after exit 0, always restarts even a clean
  // end, and never restarts nothing. Each case gets a fresh RunningApp with max_restarts 1.
  for (const auto& c : cases) {
    supervise(c.policy, 1);
    // Each start appends its pid, so the number of lines is the number of starts.
    const std::string body = std::string("echo $$ >> ") + c.name + ".starts; sleep 0.2; " + c.body;
    ASSERT_TRUE(set_app({c.name, {}, write_app(c.name, body), {}}, running));
    // A restart comes 100 ms after the end; none must come at all for some.
    if (c.restarted) {
      EXPECT_TRUE(eventually([&] { return starts_of(c.name).size() == 2u; }, 5s)) << c.name;
    } else {
      // One second is well past the 100 ms wait, so a restart would have happened by then.
      std::this_thread::sleep_for(1000ms);
      EXPECT_EQ(starts_of(c.name).size(), 1u) << c.name;
    }
  }
}

// The server's choice wins: an app stopped by a later set_app, or one whose
// restart is pending when a set_app comes, is not started again.
TEST_F(Supervised, ALaterStartIsNeverFollowedByARestartOfTheOldApp) {
  supervise(AppSupervision::Policy::always);
  ASSERT_TRUE(set_app({"first", {}, write_app("first", "echo $$ >> first.starts; exec sleep 60"), {}}, running));
  pid_of("first");
  ASSERT_TRUE(eventually([&] { return slot() == "first" && !dir.read("first.starts").empty(); }));
  // second fails after 0.3 s, and under the always policy a restart is then scheduled.
  ASSERT_TRUE(set_app({"second", {}, write_app("second", "echo $$ >> second.starts; sleep 0.3; exit 1"), {}}, running));
  ASSERT_TRUE(eventually([&] { return log.text().find("Restarting second") != std::string::npos; }, 8s));
  // A new start while "second" waits for its restart.
  ASSERT_TRUE(set_app({"third", {}, write_app("third", "echo $$ >> third.starts; exec sleep 60"), {}}, running));
  ASSERT_TRUE(eventually([&] { return slot() == "third"; }, 8s));
  // After a second, first must not have come back after its stop, and third must not have been
  // started twice.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(starts_of("first").size(), 1u);
  EXPECT_EQ(starts_of("third").size(), 1u);
  // second may have restarted once before third's set_app arrived, but not after it.
  EXPECT_LE(starts_of("second").size(), 2u);
  EXPECT_EQ(slot(), "third");
}

TEST(AppSupervisionPolicy, Names) {
  EXPECT_EQ(parse_restart_policy("never"), AppSupervision::Policy::never);
  EXPECT_EQ(parse_restart_policy("on-failure"), AppSupervision::Policy::on_failure);
  EXPECT_EQ(parse_restart_policy("always"), AppSupervision::Policy::always);
  // An unknown name gives no policy rather than a default one.
  EXPECT_FALSE(parse_restart_policy("sometimes"));
}

TEST_F(AppLifecycle, AnAppThatEndsByItselfEmptiesTheSlot) {
  const struct {
    const char* name;
    const char* body;
    const char* status;
  } cases[] = {
      {"clean", "sleep 0.3; exit 0", "Process exited with exit status: 0\n"},
      {"killed", "sleep 0.3; kill -9 $$", "Process exited with signal: 9 (SIGKILL)\n"},
  };
  // The status line carries the exit status, or the signal number with its name. The slot then
  // empties, and no Received kill is logged since no stop was asked for.
  for (const auto& c : cases) {
    ASSERT_TRUE(set_app({c.name, {}, write_app(c.name, c.body), {}}, running));
    ASSERT_TRUE(eventually([&] { return log.text().find(c.status) != std::string::npos; }, 5s)) << log.text();
    EXPECT_TRUE(eventually([&] { return !slot(); }));
  }
  EXPECT_EQ(log.text().find("Received kill"), std::string::npos);
}

TEST_F(AppLifecycle, AnAppThatWritesMuchNeverBlocks) {
  // 50000000 bytes is far more than a pipe holds. Reaching the next line shows the app's output is
  // drained or discarded as it is written.
  ASSERT_TRUE(set_app({"loud", {}, write_app("loud", "head -c 50000000 /dev/zero; echo done > loud.done; exec sleep 60"), {}},
                      running));
  EXPECT_TRUE(eventually([&] { return dir.read("loud.done") == "done\n"; }, 20s));
}

// A start that cannot succeed is refused before the running app is stopped:
// the screen must not go blank although the server was told "ok".
TEST_F(AppLifecycle, AStartThatCannotSucceedIsRefusedAndTheAppRunsOn) {
  ASSERT_TRUE(set_app({"before", {}, write_app("before"), {}}, running));
  const pid_t before = pid_of("before");
  ASSERT_TRUE(eventually([&] { return slot() == "before"; }));
  dir.write("plain.txt", "not a program");
  // A real program, so the NUL cases fail only because of the NUL.
  const std::string sleep = "/bin/sleep";
  const struct {
    const char* name;
    data::App app;
    const char* error;
  } cases[] = {
      {"a directory", {"broken", {}, dir.path().string(), {}}, "Executable is a directory"},
      {"no execute permission", {"broken", {}, (dir.path() / "plain.txt").string(), {}},
       "Executable cannot be run: Permission denied (os error 13)"},
      {"a NUL in the path", {"broken", {}, sleep + std::string("\0x", 2), {}},
       "The app holds a NUL byte, which cannot be passed to a program"},
      {"a NUL in an argument", {"broken", {std::string("1\0", 2)}, sleep, {}},
       "The app holds a NUL byte, which cannot be passed to a program"},
      {"a NUL in the environment", {"broken", {}, sleep, {{"K", std::string("v\0", 2)}}},
       "The app holds a NUL byte, which cannot be passed to a program"},
  };
  // Each bad request fails in set_app itself, before the running app is touched.
  for (const auto& c : cases) {
    auto r = set_app(c.app, running);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The 300 ms wait gives a stop that was started by mistake time to show as a dead pid or a Kill
  // line.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(before));
  EXPECT_EQ(slot(), "before");
  EXPECT_EQ(log.text().find("Kill"), std::string::npos) << log.text();
}

// A name without a slash is checked in the working directory and looked up
// on the search path when it starts: there it can still fail.
TEST_F(AppLifecycle, AStartThatCannotSpawnLeavesNothingBehind) {
  if (std::getenv("ZD_EMULATED")) {
    GTEST_SKIP() << "under qemu-user a spawn whose program cannot run is a child that exits 127: the reason is lost";
  }
  // The saved config of an earlier app must survive a start whose spawn fails.
  dir.write("app-config.json", R"({"app":"before","args":[],"exe":"/bin/true","env":{}})");
  dir.write("plain.txt", "not a program");
  // plain.txt exists in the working directory, so set_app accepts it. The search-path lookup at
  // spawn time does not find it, and that failure is only logged.
  ASSERT_TRUE(set_app({"broken", {}, "plain.txt", {}}, running));
  ASSERT_TRUE(eventually([&] {
    return log.text().find("ERROR zendrix_daemon::command] Cannot start broken (plain.txt): No such file or directory "
                           "(os error 2)") != std::string::npos;
  }))
      << log.text();
  EXPECT_FALSE(slot());
  // The failed spawn leaves the saved config unchanged and the slot empty.
  EXPECT_EQ(dir.read("app-config.json"), R"({"app":"before","args":[],"exe":"/bin/true","env":{}})");
  // No child of ours is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(AppLifecycle, OverlappingStartsLeaveEveryAppStoppable) {
  ASSERT_TRUE(set_app({"a", {}, write_app("a"), {}}, running));
  const pid_t a = pid_of("a");
  ASSERT_TRUE(eventually([&] { return slot() == "a"; }));
  // Two more starts while the first stop is still waiting.
  ASSERT_TRUE(set_app({"b", {}, write_app("b"), {}}, running));
  // The 300 ms wait lets b's start get going while a's stop may still be pending.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(set_app({"c", {}, write_app("c"), {}}, running));
  const pid_t c = pid_of("c");
  // The 15 s limit gives every overlapping stop time to finish before c holds the slot.
  EXPECT_TRUE(eventually([&] { return slot() == "c"; }, 15s));
  EXPECT_FALSE(alive(a));
  // b may have been stopped before it got far; if it ran, it runs no more.
  const std::string b = dir.read("b.pid");
  // b may have been stopped before it wrote its pid; if it did run, it must end within 3 s.
  if (!b.empty()) EXPECT_TRUE(eventually([&] { return !alive(std::stoi(b)); }, 3s));
  EXPECT_TRUE(alive(c));
}

}  // namespace
}  // namespace zd

// zendrix-update: carries an update that the daemon checked and recorded
// (STATE_DIR/update/state.json, at step "pending") to its end, outside the
// daemon's service, and finishes one that a kill or a power cut interrupted.
//
//   zendrix-update run STATE_DIR     the update recorded there, from its step
//   zendrix-update resume STATE_DIR  when an update was cut short and no
//                                    helper runs, starts one (the service's
//                                    start does this, so that a new daemon
//                                    that cannot run is still taken back)
//
// The steps (see command/update_machine.hpp): check the package's SHA-256
// again and keep the running version's package; dpkg -i; wait for the new
// daemon to say it connected (update/confirmed); else install the kept
// package again. Each step is on disk before it is acted on. Where no
// service manager runs, the helper also stops the daemon that runs and
// starts the one installed; under systemd the package's scripts restart the
// service. How it ended goes to update/result.json for the state report, and
// every step to update/update.log.

#include <csignal>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/shell.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "command/package_check.hpp"
#include "command/update.hpp"
#include "command/update_machine.hpp"
#include "command/update_store.hpp"

namespace zd::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// dpkg wants the system's directories on its PATH, whatever the caller's.
constexpr const char* system_path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// An install is never cut short by the helper itself.
constexpr auto dpkg_limit = std::chrono::duration_cast<TimeLimit>(1h);
// How often the confirmation wait writes how long it has waited.
constexpr auto checkpoint = 5s;

void say(const std::string& line) {
  note(line);
  std::fprintf(stderr, "zendrix-update: %s\n", line.c_str());
}

bool systemd_runs() { return ::access("/run/systemd/system", F_OK) == 0; }

struct Run {
  bool ok;
  std::string output;  // standard output and error together
};

Run run(const std::string& script) {
  ShellRun how;
  how.limit = dpkg_limit;
  how.env = {system_path};
  auto out = run_shell(script + " 2>&1", how);
  if (!out) return {false, out.error().message};
  return {out->exit_code == 0, out->stdout_text + out->stderr_text};
}

// "install ok installed 0.3.0" of the daemon's package: its version when it
// is fully installed.
std::optional<std::string> installed_version() {
  const Run r = run("dpkg-query -W -f '${Status} ${Version}' zendrix-daemon");
  if (!r.ok || !r.output.starts_with("install ok installed ")) return std::nullopt;
  return std::string(text::trim(std::string_view(r.output).substr(21)));
}

Result<void> dpkg_install(const std::string& package) {
  ZD_TRY(quoted, shell_quote(package));
  const Run r = run("dpkg -i " + quoted);
  note("dpkg -i " + package + ":\n" + r.output);
  if (!r.ok) return fail(dpkg_error(r.output));
  return {};
}

void repair() {
  const Run r = run("dpkg --configure -a");
  note("dpkg --configure -a:\n" + r.output);
}

// The package of the version that runs, kept for the way back: the copy the
// last update kept when it is of that version, else one dpkg-repack makes.
Result<void> keep_running_version() {
  const auto installed = installed_version();
  if (installed) {
    const Run kept = run(std::string("dpkg-deb -f ") + kept_file + " Version");
    if (kept.ok && text::trim(kept.output) == *installed) return {};
  }
  const std::string work = fmt::format("{}/repack.{}", dir, ::getpid());
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  ZD_TRY(quoted, shell_quote(work));
  const Run r = run("cd " + quoted + " && dpkg-repack zendrix-daemon");
  std::optional<fs::path> made;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".deb") made = it->path();
  }
  if (made) fs::rename(*made, kept_file, ec);
  fs::remove_all(work, ec);
  if (!r.ok || !made || ec) {
    note("dpkg-repack zendrix-daemon:\n" + r.output);
    return fail("the running version's package could not be kept (dpkg-repack)");
  }
  return {};
}

Result<void> check_and_keep(const Record& record) {
  auto sum = file_sha256(record.package);
  if (!sum) return fail("the checked package is gone: " + sum.error().message);
  if (*sum != record.sha256) {
    return fail("the package changed after it was checked: its SHA-256 is " + *sum + ", not " + record.sha256);
  }
  return keep_running_version();
}

// Where no service manager runs: stops the daemon that runs in the state
// directory (the holder of its lock) and starts the one installed.
void restart_daemon_by_hand() {
  if (systemd_runs()) return;  // the package's scripts restarted the service
  if (const auto holder = read_file("zendrix_daemon.lock")) {
    const UniqueFd fd(::open("zendrix_daemon.lock", O_RDONLY | O_CLOEXEC));
    const bool held = fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    const auto pid = text::positive_whole(text::trim(*holder));
    if (held && pid && *pid > 1) {
      ::kill(static_cast<pid_t>(*pid), SIGTERM);
      for (int i = 0; i < 150 && ::kill(static_cast<pid_t>(*pid), 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    }
  }
  const UniqueFd log(::open("update/daemon.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnOptions options;
  options.program = "/usr/bin/zendrix_daemon";
  options.new_session = true;
  options.stdin_fd = null.get();
  options.stdout_fd = log.get();
  options.stderr_fd = log.get();
  if (auto started = spawn_process(options); !started) {
    say("cannot start /usr/bin/zendrix_daemon: " + started.error().message);
  }
  // The daemon is left to whoever adopts it once this helper ends.
}

// Waits for the new daemon to connect, from where an earlier wait stopped.
Record wait_for_confirmation(Record record) {
  say(fmt::format("waiting for {} to connect: {} of {} s left", record.to, (record.confirm - record.waited).count(),
                  record.confirm.count()));
  const auto started = std::chrono::steady_clock::now() - record.waited;
  auto next_checkpoint = std::chrono::steady_clock::now() + checkpoint;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - started);
    if (confirmed_version() == record.to) return after_wait(std::move(record), true, waited);
    if (waited >= record.confirm) return after_wait(std::move(record), false, waited);
    if (now >= next_checkpoint) {
      record = after_wait(std::move(record), false, waited);
      if (auto saved = save_record(record); !saved) say("cannot write the update's record: " + saved.error().message);
      next_checkpoint = now + checkpoint;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// For the tests: ZD_TEST_UPDATE_PAUSE=<step> stops a run before it acts on
// that step, until it is killed.
void pause_for_tests(const Record& record) {
  const char* pause = std::getenv("ZD_TEST_UPDATE_PAUSE");
  if (!pause || step_name(record.step) != pause) return;
  say(fmt::format("pausing before '{}' (ZD_TEST_UPDATE_PAUSE)", pause));
  while (true) std::this_thread::sleep_for(1h);
}

void finish(const Record& record) {
  std::error_code ec;
  if (record.step == Step::confirmed) {
    fs::rename(record.package, kept_file, ec);
  } else {
    fs::remove(record.package, ec);
  }
  fs::remove(confirmed_file, ec);
  fs::remove(fs::path(dir) / "pending.json", ec);
  const auto ended = outcome(record);
  if (auto saved = save_result(record); !saved) say("cannot write the result: " + saved.error().message);
  say(fmt::format("{}: {}", ended->result, ended->reason));
}

int carry_out() {
  const auto lock = try_lock();
  if (!lock) return 75;  // another helper is at work
  auto found = load_record();
  if (!found || ended(found->step)) return 0;
  Record record = std::move(*found);
  if (record.step == Step::downloading) record = download_cut_short(std::move(record));
  bool as_found = true;
  while (true) {
    const Act act = next_act(record, as_found);
    pause_for_tests(record);
    as_found = false;
    // Once dpkg changed what is installed, the daemon that runs is replaced
    // (after the step is on disk).
    bool restart = false;
    switch (act) {
      case Act::check:
        record = after_check(std::move(record), check_and_keep(record));
        break;
      case Act::install: {
        std::error_code ec;
        fs::remove(confirmed_file, ec);
        say(fmt::format("installing {} (from {})", record.to, record.from));
        record = after_install(std::move(record), dpkg_install(record.package));
        restart = record.step == Step::installed;
        break;
      }
      case Act::repair:
        say(fmt::format("the install of {} was cut short: repairing", record.to));
        repair();
        record = after_repair(std::move(record), installed_version() == record.to);
        restart = record.step == Step::installed;
        break;
      case Act::wait:
        record = wait_for_confirmation(std::move(record));
        if (record.step == Step::rolling_back) say(record.reason + "; installing " + record.from + " again");
        break;
      case Act::install_kept:
        repair();
        record = after_install_kept(std::move(record), dpkg_install(kept_file));
        restart = true;
        break;
      case Act::finish:
        finish(record);
        if (auto saved = save_record(record); !saved) say("cannot write the update's record: " + saved.error().message);
        return record.step == Step::confirmed ? 0 : 1;
    }
    if (auto saved = save_record(record); !saved) say("cannot write the update's record: " + saved.error().message);
    if (restart) restart_daemon_by_hand();
  }
}

int start_if_cut_short() {
  UpdateSettings none;
  resume_update(none, false);
  return 0;
}

}  // namespace
}  // namespace zd::update

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3 || (std::string(argv[1]) != "run" && std::string(argv[1]) != "resume")) {
    std::fprintf(stderr, "usage: zendrix-update run|resume STATE_DIR\n");
    return 2;
  }
  if (::chdir(argv[2]) != 0) {
    std::fprintf(stderr, "zendrix-update: cannot change into %s\n", argv[2]);
    return 2;
  }
  return std::string(argv[1]) == "run" ? zd::update::carry_out() : zd::update::start_if_cut_short();
}

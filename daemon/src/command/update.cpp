#include "command/update.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/shell.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/package_check.hpp"
#include "command/settings.hpp"
#include "command/transfer.hpp"
#include "command/update_store.hpp"
#include "data/json_read.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;

// What the update of an earlier version of the daemon (and of its helper)
// leaves while it runs: that helper waits for update/confirmed too.
const fs::path legacy_pending = fs::path(update::dir) / "pending.json";

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return text::hex_value(c) >= 0; });
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The last line of what a tool said, for an error.
std::string last_line(std::string_view said) {
  said = text::trim(said);
  const auto at = said.rfind('\n');
  return std::string(at == std::string_view::npos ? said : said.substr(at + 1));
}

Result<void> fetch(const data::UpdatePackage& request, const UpdateSettings& settings, const UploadOptions& transfer,
                   const std::string& file) {
  UploadOptions options = transfer;
  options.limit = std::chrono::duration_cast<TimeLimit>(max_download) + std::chrono::seconds(10);
  CurlSetup curl;
  ZD_CHECK(prepare_curl(curl, options, request.url));
  ZD_TRY(out, shell_quote(file));
  // curl stops a download whose length it is told is too large; one of no
  // told length is stopped by the file size limit (curl then fails to
  // write), a block past the bound. curl ends with the daemon, however the
  // daemon ends (the parent-death signal outlives the exec).
  const std::string script = fmt::format(
      "trap '' XFSZ; ulimit -f {}\n"
      "exec setpriv --pdeathsig KILL -- "
      "curl -sS --fail --max-filesize {} --max-time {} --speed-limit 1 --speed-time {} -o {}{}",
      max_package_bytes / 512 + 1, max_package_bytes,
      std::chrono::duration_cast<std::chrono::seconds>(max_download).count(), settings.stall.count(), out, curl.args);
  curl.take_roots(options);
  ZD_TRY(run, run_shell(script, curl.run));
  const std::string too_large = fmt::format("the package is larger than {} MiB", max_package_bytes >> 20);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);  // the error's value is the largest
  if (run.exit_code == 63 || (!ec && size > max_package_bytes)) return fail(too_large);
  if (run.exit_code == 28) {
    return fail(fmt::format("the download stalled (nothing for {} s) or took longer than {} min", settings.stall.count(),
                            max_download.count()));
  }
  if (run.exit_code != 0) {
    return fail("the package could not be downloaded: " + last_line(without_credentials(run.stderr_text)));
  }
  if (!fs::is_regular_file(file, ec)) return fail("the package could not be downloaded: curl wrote no file");
  return {};
}

Result<void> check_sha256(const std::string& file, const std::string& expected) {
  ZD_TRY(actual, file_sha256(file));
  if (actual != expected) return fail("the package's SHA-256 is " + actual + ", not " + expected);
  return {};
}

struct PackageFacts {
  std::string name, architecture, version;
};

Result<PackageFacts> read_package(const std::string& file, const std::string& running) {
  ZD_TRY(quoted, shell_quote(file));
  ZD_TRY(fields, run_strict("dpkg-deb -f " + quoted + " Package Architecture Version"));
  PackageFacts facts;
  std::string_view rest = fields;
  while (!rest.empty()) {
    std::string_view line = text::next_line(rest);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string value(text::trim(line.substr(colon + 1)));
    const auto name = line.substr(0, colon);
    if (name == "Package") facts.name = value;
    if (name == "Architecture") facts.architecture = value;
    if (name == "Version") facts.version = value;
  }
  if (facts.name != "zendrix-daemon") return fail("the package is " + facts.name + ", not zendrix-daemon");
  ZD_TRY(arch, run_strict("dpkg --print-architecture"));
  const std::string here(text::trim(arch));
  if (facts.architecture != here && facts.architecture != "all") {
    return fail("the package is for " + facts.architecture + ", this device is " + here);
  }
  if (!update::valid_version(facts.version)) return fail("the package's version '" + facts.version + "' is not valid");
  // Never back: a package signed long ago (with a hole since mended) is
  // refused, whoever offers it again.
  if (facts.version == running) return fail("the package's version " + facts.version + " is the one that runs");
  const std::string highest = update::highest_version(running);
  const int order = update::compare_versions(facts.version, highest);
  if (order < 0) return fail("the package's version " + facts.version + " is older than " + highest);
  if (order == 0) return fail("the package's version " + facts.version + " is not newer than " + highest);
  return facts;
}

bool systemd_runs() { return ::access("/run/systemd/system", F_OK) == 0; }

// Starts the helper on the update recorded on disk.
Result<void> start_helper() {
  std::error_code ec;
  const std::string state = fs::current_path(ec).string();
  const bool systemd = systemd_runs();
  const auto argv = helper_command(systemd, companion_program("zendrix-update"), state);
  SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.search_path = true;
  options.new_session = true;  // it must outlive the daemon
  ZD_TRY(pid, spawn_process(options));
  if (systemd) {
    // systemd-run returns once the unit is queued: its status says whether it is.
    ZD_TRY(status, wait_process(pid));
    if (status != 0) return fail("systemd-run could not start the update: " + describe_status(status));
  } else {
    leave_to_reap(pid);  // it runs on after this request, and after the daemon
  }
  return {};
}

// What a failed check leaves: nothing, and no update in flight.
void forget_download(const std::string& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(update::record_file, ec);
}

// A helper that died (killed by hand, or by the out-of-memory killer) while
// the daemon ran on left its update in flight and nobody at work on it: it
// is started again once its record has been left alone for a minute (a
// helper just asked for may not hold the lock yet).
void resume_abandoned(const update::Record& record) {
  if (record.step == update::Step::downloading || update::someone_holds_lock()) return;
  std::error_code ec;
  const auto written = fs::last_write_time(update::record_file, ec);
  if (ec || fs::file_time_type::clock::now() - written < std::chrono::minutes(1)) return;
  log::warn(log::target::command, "The helper of the update to {} is gone; starting it again", record.to);
  if (auto started = start_helper(); !started) {
    log::error(log::target::command, "Cannot resume the update to {}: {}", record.to, started.error().message);
  }
}

}  // namespace

std::vector<std::string> helper_command(bool systemd, const std::string& helper, const std::string& state_dir) {
  std::vector<std::string> argv;
  if (systemd) {
    // A unit of its own, outside the daemon's service and its sandbox; gone
    // once it ends, whatever its status. Its name is also the guard against
    // a second helper.
    argv = {"systemd-run", "--unit", "zendrix-daemon-update", "--collect", "--quiet", "--no-block",
            "--property=TimeoutStartSec=infinity"};
  }
  argv.insert(argv.end(), {helper, "run", state_dir});
  return argv;
}

HandlerResult update_daemon(const data::UpdatePackage& request, const CommandContext& context) {
  if (!context.update || !context.update->key_file) return fail("Updates are off: ZENDRIK_UPDATE_KEY is not set");
  const UpdateSettings& settings = *context.update;
  std::error_code ec;
  fs::create_directories(update::dir, ec);
  if (ec) return fail(fmt::format("cannot make the directory {}: {}", update::dir, ec.message()));
  // An update is in flight from the moment it is asked for until its
  // helper has written how it ended, whoever holds the lock meanwhile.
  const auto record = update::load_record();
  if (record && !update::ended(record->step)) {
    resume_abandoned(*record);
    return fail("An update is already running");
  }
  auto lock = update::try_lock();
  if (!lock) return fail("An update is already running");
  if (request.sha256.size() != 64 || !is_hex(request.sha256)) return fail("sha256 must be 64 hexadecimal digits");
  const std::string scheme = lowered(request.url.substr(0, request.url.find(':')));
  if (scheme != "https" && scheme != "http") return fail("the package's url must be http:// or https://");

  update::Record pending;
  pending.step = update::Step::downloading;
  pending.from = settings.version;
  pending.sha256 = lowered(request.sha256);
  pending.package = update::package_path(pending.sha256);
  pending.confirm = settings.confirm;
  // A stop during the download is found at the next start by this record.
  ZD_CHECK(update::save_record(pending));
  update::remove_stale_downloads(pending);

  auto checked = [&]() -> Result<PackageFacts> {
    ZD_CHECK(fetch(request, settings, context.upload, pending.package));
    ZD_CHECK(check_sha256(pending.package, pending.sha256));
    const auto signature = text::from_base64(request.signature);
    if (!signature) return fail("the signature is not Base64");
    ZD_CHECK(check_signature(pending.package, *signature, *settings.key_file));
    return read_package(pending.package, settings.version);
  }();
  if (!checked) {
    forget_download(pending.package);
    return fail(std::move(checked).error());
  }
  pending.to = checked->version;
  pending.step = update::Step::pending;
  fs::remove(update::confirmed_file, ec);
  // Accepted: from now on nothing older than this is, even should this one
  // never install.
  auto accepted = update::raise_highest(pending.to, settings.version).and_then([&] { return update::save_record(pending); });
  if (!accepted) {
    forget_download(pending.package);
    return fail("cannot keep the update's record: " + accepted.error().message);
  }
  lock.reset();  // the helper's from here on
  if (auto started = start_helper(); !started) {
    forget_download(pending.package);
    return fail(std::move(started).error());
  }
  log::info(log::target::command, "Updating to {}: the helper installs it and waits {} s for it to connect",
            pending.to, settings.confirm.count());
  return "Updating to " + pending.to;
}

void resume_update(const UpdateSettings& settings, bool helper_started_by_service) {
  if (settings.key_file) {
    // The version that runs counts as run, however it came.
    if (auto raised = update::raise_highest(settings.version, settings.version); !raised) {
      log::warn(log::target::command, "Cannot write {}: {}", update::highest_file, raised.error().message);
    }
  }
  std::error_code ec;
  if (!fs::exists(update::dir, ec)) return;
  const bool helper_runs = update::someone_holds_lock();
  auto record = update::load_record();
  switch (update::at_start(record, helper_runs)) {
    case update::AtStart::nothing: break;
    case update::AtStart::discard_download: {
      record = update::download_cut_short(std::move(*record));
      const auto saved = update::save_result(*record).and_then([&] { return update::save_record(*record); });
      if (!saved) log::error(log::target::command, "Cannot write how the update ended: {}", saved.error().message);
      log::warn(log::target::command, "The download of an update was cut short by the daemon's end; nothing was installed");
      break;
    }
    case update::AtStart::resume:
      if (helper_started_by_service) break;  // the service's own start resumed it
      log::info(log::target::command, "Resuming the update to {} from its step '{}'", record->to,
                update::step_name(record->step));
      if (auto started = start_helper(); !started) {
        log::error(log::target::command, "Cannot resume the update to {}: {}", record->to, started.error().message);
      }
      break;
  }
  // Files an earlier run left (an old version's download among them), unless
  // a helper of that version is still at work on them.
  if (!helper_runs) update::remove_stale_downloads(record);
}

void confirm_update(const std::string& version) {
  std::string to;
  if (const auto record = update::load_record();
      record && (record->step == update::Step::installing || record->step == update::Step::installed)) {
    // The daemon that connected must be the one the package brought: its
    // version is the package's upstream part ("0.3.0" of "0.3.0-1"), and
    // its program file is still the one installed (an older daemon's was
    // replaced under it).
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    if (update::upstream_version(record->to) != version || ec || self.ends_with(" (deleted)")) return;
    to = record->to;
  } else if (const auto text = read_file(legacy_pending)) {
    // The helper of the version before this one waits for the same file.
    const auto pending = json::parse(*text);
    if (!pending || !pending->is_object() || pending->value("to", "") != version) return;
    to = version;
  } else {
    return;
  }
  if (auto written = replace_settings_file(update::confirmed_file, to); !written) {
    log::error(log::target::command, "Cannot confirm the update to {}: {}", to, written.error().message);
    return;
  }
  log::info(log::target::command, "Connected after the update to {}", to);
}

std::optional<nlohmann::json> update_result() {
  const auto text = read_file(update::result_file);
  if (!text) return std::nullopt;
  auto value = json::parse(*text, json::Duplicates::last_wins);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

HandlerResult handle(const data::command<"update_daemon">& c, const CommandContext& context) {
  return update_daemon(c.params, context);
}

}  // namespace zd

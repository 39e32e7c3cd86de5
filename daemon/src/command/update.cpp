#include "command/update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/shell.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/settings.hpp"
#include "command/transfer.hpp"
#include "data/json_read.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;

const fs::path dir = update_dir;
const fs::path download = dir / "download.deb";
const fs::path signature_file = dir / "download.sig";
const fs::path pending_file = dir / "pending.json";
const fs::path lock_file = dir / "update.lock";
const fs::path confirmed_file = dir / "confirmed";
const fs::path result_file = dir / "result.json";

// What a failed check leaves: nothing.
void clean_up() {
  std::error_code ec;
  fs::remove(download, ec);
  fs::remove(signature_file, ec);
}

// Whether the helper holds the update's lock (an update runs).
bool update_running() {
  const UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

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

Result<void> fetch(const data::UpdatePackage& request, const UpdateSettings& settings, const UploadOptions& transfer) {
  UploadOptions options = transfer;
  options.limit = std::chrono::duration_cast<TimeLimit>(max_download) + std::chrono::seconds(10);
  CurlSetup curl;
  ZD_CHECK(prepare_curl(curl, options, request.url));
  ZD_TRY(out, shell_quote(download.string()));
  // curl stops a download whose length it is told is too large; one of no
  // told length is stopped by the file size limit (curl then fails to
  // write), a block past the bound.
  const std::string script = fmt::format(
      "trap '' XFSZ; ulimit -f {}\n"
      "curl -sS --fail --max-filesize {} --max-time {} --speed-limit 1 --speed-time {} -o {}{}",
      max_package_bytes / 512 + 1, max_package_bytes,
      std::chrono::duration_cast<std::chrono::seconds>(max_download).count(), settings.stall.count(), out, curl.args);
  curl.take_roots(options);
  ZD_TRY(run, run_shell(script, curl.run));
  const std::string too_large = fmt::format("the package is larger than {} MiB", max_package_bytes >> 20);
  std::error_code ec;
  const auto size = fs::file_size(download, ec);  // the error's value is the largest
  if (run.exit_code == 63 || (!ec && size > max_package_bytes)) return fail(too_large);
  if (run.exit_code == 28) {
    return fail(fmt::format("the download stalled (nothing for {} s) or took longer than {} min", settings.stall.count(),
                            max_download.count()));
  }
  if (run.exit_code != 0) {
    return fail("the package could not be downloaded: " + last_line(without_credentials(run.stderr_text)));
  }
  if (!fs::is_regular_file(download, ec)) return fail("the package could not be downloaded: curl wrote no file");
  return {};
}

Result<void> check_sha256(const std::string& expected) {
  ZD_TRY(file, shell_quote(download.string()));
  ZD_TRY(sum, run_strict("sha256sum " + file));
  std::string_view rest = sum;
  const std::string actual(text::next_word(rest));
  if (actual != lowered(expected)) return fail("the package's SHA-256 is " + actual + ", not " + lowered(expected));
  return {};
}

Result<void> check_signature(const std::string& signature, const std::string& key_file) {
  ZD_TRY(bytes, text::from_base64(signature) ? Result<std::string>(*text::from_base64(signature))
                                             : Result<std::string>(fail("the signature is not Base64")));
  {
    const UniqueFd fd(::open(signature_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail("cannot write the signature: " + os_error_text(errno));
    ZD_CHECK(write_all(fd.get(), bytes));
  }
  ZD_TRY(key, shell_quote(key_file));
  ZD_TRY(package, shell_quote(download.string()));
  ZD_TRY(sig, shell_quote(signature_file.string()));
  // Ed25519 signs the bytes themselves; ECDSA P-256 their SHA-256.
  const std::string script = fmt::format(
      "command -v openssl >/dev/null || {{ echo 'openssl is not installed' >&2; exit 2; }}\n"
      "if openssl pkey -pubin -in {0} -noout -text 2>/dev/null | head -n 1 | grep -q ED25519; then\n"
      "  openssl pkeyutl -verify -pubin -inkey {0} -rawin -in {1} -sigfile {2}\n"
      "else\n"
      "  openssl dgst -sha256 -verify {0} -signature {2} {1}\n"
      "fi",
      key, package, sig);
  ZD_TRY(run, run_shell(script));
  if (run.stderr_text.find("openssl is not installed") != std::string::npos) {
    return fail("openssl is not installed: the package's signature cannot be checked");
  }
  if (run.exit_code != 0) return fail("the package's signature does not match ZENDRIK_UPDATE_KEY");
  return {};
}

struct PackageFacts {
  std::string name, architecture, version;
};

Result<PackageFacts> read_package(const std::string& running) {
  ZD_TRY(file, shell_quote(download.string()));
  ZD_TRY(fields, run_strict("dpkg-deb -f " + file + " Package Architecture Version"));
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
  if (facts.version.empty() || facts.version == running) {
    return fail("the package's version " + facts.version + " is the one that runs");
  }
  return facts;
}

bool systemd_runs() { return ::access("/run/systemd/system", F_OK) == 0; }

Result<void> start_helper(const PackageFacts& facts, const UpdateSettings& settings) {
  std::error_code ec;
  const std::string state = fs::current_path(ec).string();
  const bool systemd = systemd_runs();
  const auto argv = helper_command(systemd, companion_program("zendrix-update"), state, (fs::path(state) / download).string(),
                                   settings.version, facts.version, settings.confirm, ::getpid());
  SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.search_path = true;
  options.new_session = true;  // it must outlive the daemon
  ZD_TRY(pid, spawn_process(options));
  if (systemd) {
    // systemd-run returns once the unit runs: its status says whether it does.
    ZD_TRY(status, wait_process(pid));
    if (status != 0) return fail("systemd-run could not start the update: " + describe_status(status));
  } else {
    try {
      std::thread([pid] { (void)wait_process(pid); }).detach();
    } catch (const std::system_error&) {
      // It is reaped as the daemon's adopted children are.
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> helper_command(bool systemd, const std::string& helper, const std::string& state_dir,
                                        const std::string& package, const std::string& from, const std::string& to,
                                        std::chrono::seconds confirm, pid_t daemon_pid) {
  std::vector<std::string> argv;
  if (systemd) {
    // A unit of its own, outside the daemon's service and its sandbox; gone
    // once it ends, whatever its status.
    argv = {"systemd-run", "--unit", "zendrix-daemon-update", "--collect", "--quiet", "--no-block",
            "--property=TimeoutStartSec=infinity"};
  }
  argv.insert(argv.end(), {helper, state_dir, package, from, to, std::to_string(confirm.count())});
  if (!systemd) argv.push_back(std::to_string(daemon_pid));
  return argv;
}

HandlerResult update_daemon(const data::UpdatePackage& request, const CommandContext& context) {
  if (!context.update || !context.update->key_file) return fail("Updates are off: ZENDRIK_UPDATE_KEY is not set");
  const UpdateSettings& settings = *context.update;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot make the directory " + dir.string() + ": " + ec.message());
  if (update_running()) return fail("An update is already running");
  if (request.sha256.size() != 64 || !is_hex(request.sha256)) return fail("sha256 must be 64 hexadecimal digits");
  const std::string scheme = lowered(request.url.substr(0, request.url.find(':')));
  if (scheme != "https" && scheme != "http") return fail("the package's url must be http:// or https://");

  auto checked = [&]() -> Result<PackageFacts> {
    ZD_CHECK(fetch(request, settings, context.upload));
    ZD_CHECK(check_sha256(request.sha256));
    ZD_CHECK(check_signature(request.signature, *settings.key_file));
    return read_package(settings.version);
  }();
  if (!checked) {
    clean_up();
    return fail(std::move(checked).error());
  }
  fs::remove(signature_file, ec);
  fs::remove(confirmed_file, ec);
  const nlohmann::json pending = {{"from", settings.version}, {"to", checked->version}};
  ZD_CHECK(replace_settings_file(pending_file, pending.dump()));
  if (auto started = start_helper(*checked, settings); !started) {
    clean_up();
    fs::remove(pending_file, ec);
    return fail(std::move(started).error());
  }
  log::info(log::target::command, "Updating to {}: the helper installs it and waits {} s for it to connect",
            checked->version, settings.confirm.count());
  return "Updating to " + checked->version;
}

void confirm_update(const std::string& version) {
  const auto text = read_file(pending_file);
  if (!text) return;
  const auto pending = json::parse(*text);
  if (!pending || !pending->is_object() || pending->value("to", "") != version) return;
  if (auto written = replace_settings_file(confirmed_file, version); !written) {
    log::error(log::target::command, "Cannot confirm the update to {}: {}", version, written.error().message);
    return;
  }
  log::info(log::target::command, "Connected after the update to {}", version);
}

std::optional<nlohmann::json> update_result() {
  const auto text = read_file(result_file);
  if (!text) return std::nullopt;
  auto value = json::parse(*text, json::Duplicates::last_wins);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

HandlerResult handle(const data::command<"update_daemon">& c, const CommandContext& context) {
  return update_daemon(c.params, context);
}

}  // namespace zd

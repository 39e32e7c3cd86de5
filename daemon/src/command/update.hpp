#pragma once
// Updates of the daemon from the server, opt-in (ZENDRIK_UPDATE_KEY): a
// package is fetched, checked (size, SHA-256, a signature by the key, its
// name, architecture and version) and handed to a helper that outlives the
// service, which installs it and takes it back when the new daemon does not
// come up. Only verified bytes are ever installed.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

struct UpdateSettings {
  std::optional<std::string> key_file;  // ZENDRIK_UPDATE_KEY: an Ed25519 or ECDSA P-256 public key (PEM)
  std::chrono::seconds confirm{180};    // ZENDRIK_UPDATE_CONFIRM: how long the new daemon has to come up
  // A download that brings less than a byte a second for this long is given
  // up (ZD_TEST_UPDATE_STALL shortens it for the tests).
  std::chrono::seconds stall{30};
  std::string version;  // the running daemon's
};

// The most a package may weigh, and the longest its download may take.
inline constexpr std::size_t max_package_bytes = std::size_t{64} << 20;
inline constexpr std::chrono::minutes max_download{10};

// The update's files, under the working directory.
inline constexpr const char* update_dir = "update";

// Checks and fetches the package, then starts the helper; "Updating to
// 0.3.0". Any failure is answered naming it, and leaves nothing behind.
HandlerResult update_daemon(const data::UpdatePackage& request, const CommandContext& context);

// How the helper is started: through systemd-run where systemd runs (the
// helper then outlives the daemon's service), else as it is (detached, and
// told the daemon's pid). Pure.
std::vector<std::string> helper_command(bool systemd, const std::string& helper, const std::string& state_dir,
                                        const std::string& package, const std::string& from, const std::string& to,
                                        std::chrono::seconds confirm, pid_t daemon_pid);

// Once connected to its server: a daemon installed by an update says it is
// up (the helper waits for this).
void confirm_update(const std::string& version);

// How the last update ended ({"from", "to", "result", "reason"}), as the
// helper wrote it; nothing before any update.
std::optional<nlohmann::json> update_result();

HandlerResult handle(const data::command<"update_daemon">& c, const CommandContext& context);

}  // namespace zd

#pragma once
// Updates of the daemon from the server, opt-in (ZENDRIK_UPDATE_KEY): a
// package is fetched, checked (size, SHA-256, a signature by one of the
// keys, its name, architecture, and a version newer than any this device
// ran or accepted) and handed to a helper that outlives the service, which
// installs it and takes it back when the new daemon does not come up. Only
// verified bytes are ever installed; the steps between are kept on disk
// (command/update_machine), so that a kill or a power cut at any of them is
// finished at the next start.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

struct UpdateSettings {
  // ZENDRIK_UPDATE_KEY: Ed25519 or ECDSA P-256 public keys (PEM, one or more)
  std::optional<std::string> key_file;
  std::chrono::seconds confirm{180};    // ZENDRIK_UPDATE_CONFIRM: how long the new daemon has to come up
  // A download that brings less than a byte a second for this long is given
  // up (ZD_TEST_UPDATE_STALL shortens it for the tests).
  std::chrono::seconds stall{30};
  std::string version;  // the running daemon's
};

// The most a package may weigh, and the longest its download may take.
inline constexpr std::size_t max_package_bytes = std::size_t{64} << 20;
inline constexpr std::chrono::minutes max_download{10};

// Checks and fetches the package, then starts the helper; "Updating to
// 0.3.0". Any failure is answered naming it, and leaves nothing behind.
HandlerResult update_daemon(const data::UpdatePackage& request, const CommandContext& context);

// How the helper is started on the update recorded in `state_dir`: through
// systemd-run where systemd runs (the helper then outlives the daemon's
// service), else as it is, in a session of its own. Pure.
std::vector<std::string> helper_command(bool systemd, const std::string& helper, const std::string& state_dir);

// At start, in the working directory: an update that a kill or a power cut
// interrupted goes on from its step (its helper is started again, unless the
// service's own start did that: `helper_started_by_service`); a download cut
// short is counted as failed, and what it left is removed. With updates on,
// the running version is the lowest one an update may bring from now on.
void resume_update(const UpdateSettings& settings, bool helper_started_by_service);

// Once connected to its server: a daemon installed by an update says it is
// up (the helper waits for this).
void confirm_update(const std::string& version);

// How the last update ended ({"from", "to", "result", "reason"}), as the
// helper wrote it; nothing before any update.
std::optional<nlohmann::json> update_result();

HandlerResult handle(const data::command<"update_daemon">& c, const CommandContext& context);

}  // namespace zd

#include "command/restart.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/shell.hpp"

namespace zd {
namespace {

// A hung disk must not keep the device from rebooting: the flush gets this
// long, then the reboot goes ahead anyway.
constexpr auto flush_limit = std::chrono::seconds(4);

}  // namespace

HandlerResult force_restart(const EarlyAnswer& early_answer) {
  ZD_CHECK(run_strict("echo 1 > /proc/sys/kernel/sysrq"));
  early_answer("Trying to force restart");
  // What the app and the system wrote in the last seconds reaches the disk
  // before the kernel reboots without a sync of its own.
  if (auto flushed = run_strict("sync", flush_limit); !flushed) {
    log::warn(log::target::command, "Flushing the file systems before the reboot failed: {}", flushed.error().message);
  }
  ZD_CHECK(run_strict("echo b > /proc/sysrq-trigger"));
  return nullptr;
}

HandlerResult handle(const data::command<"force_restart">&, const CommandContext& context) {
  return force_restart(context.early_answer);
}

}  // namespace zd

#include "command/restart.hpp"

#include "base/shell.hpp"

namespace zd {

HandlerResult force_restart(const EarlyAnswer& early_answer) {
  ZD_CHECK(run_strict("echo 1 > /proc/sys/kernel/sysrq"));
  early_answer("Trying to force restart");
  ZD_CHECK(run_strict("echo b > /proc/sysrq-trigger"));
  return nullptr;
}

}  // namespace zd

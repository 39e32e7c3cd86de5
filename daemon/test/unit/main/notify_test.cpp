#include "main/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/fd.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;

TEST(Notify, WatchdogPeriod) {
  const long self = 4242;
  const struct {
    const char* name;
    ServiceManager manager;
    std::optional<std::chrono::microseconds> period;
  } cases[] = {
      {"none asked", {}, std::nullopt},
      {"half the interval", {std::nullopt, "400000", std::nullopt}, 200ms},
      {"beyond 32 bits", {std::nullopt, "10000000000", std::nullopt}, 5000s},
      {"for this process", {std::nullopt, "400000", "4242"}, 200ms},
      {"for another process", {std::nullopt, "400000", "1"}, std::nullopt},
      {"a pid that is no number", {std::nullopt, "400000", "me"}, std::nullopt},
      {"not a number", {std::nullopt, "soon", std::nullopt}, std::nullopt},
      {"zero", {std::nullopt, "0", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watchdog_period(c.manager, self), c.period);
  }
}

// A datagram socket bound to `address`, as the service manager listens.
UniqueFd listener(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
  return fd;
}

std::string received(const UniqueFd& fd) {
  char buffer[64];
  const auto n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  return n < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(Notify, ToAPathAndToTheAbstractNamespace) {
  test::TempWorkDir dir;
  const std::string names[] = {(dir.path() / "notify").string(), "@zd-notify-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto fd = listener(name);
    EXPECT_TRUE(notify_service_manager({name, std::nullopt, std::nullopt}, "READY=1"));
    EXPECT_EQ(received(fd), "READY=1");
  }
  // Nobody to tell, or nobody listening.
  EXPECT_FALSE(notify_service_manager({}, "READY=1"));
  EXPECT_FALSE(notify_service_manager({(dir.path() / "gone").string(), std::nullopt, std::nullopt}, "READY=1"));
  EXPECT_FALSE(notify_service_manager({"relative", std::nullopt, std::nullopt}, "READY=1"));
}

}  // namespace
}  // namespace zd

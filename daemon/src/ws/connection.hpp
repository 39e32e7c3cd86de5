#pragma once
// The connection task: one WebSocket link to the server at a time, set up
// again after each end with the waits of ws/reconnect, for ever.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/shared_secret.hpp"
#include "ws/envelope.hpp"
#include "ws/proxy.hpp"
#include "ws/queue.hpp"
#include "ws/tls.hpp"

namespace zd::ws {

// Proof that the link's loop turns: an envelope was written, an attempt
// began or ended. The watchdog is fed only while the latest is recent: a link
// stuck anywhere (in its set-up, say) gets the daemon restarted.
class LinkProgress {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest the loop may be quiet when it is well: a set-up that takes
  // its whole bound after the longest wait between attempts, with room.
  static constexpr std::chrono::seconds longest_quiet{75};

  void note(Clock::time_point now = Clock::now()) { last_.store(now.time_since_epoch().count()); }
  bool recent(Clock::time_point now) const {
    return now - Clock::time_point(Clock::duration(last_.load())) <= longest_quiet;
  }

 private:
  std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
};

struct LinkSettings {
  TlsSettings tls;
  ProxySettings proxy;
  std::optional<ClientIdentity> identity;  // checked at start (usable_client_identity)
  // Presented as "Authorization: Bearer …" in the upgrade: the device's own
  // token once the server gave one, else the fleet's enrollment token
  // (ZENDRIK_ENROLL_TOKEN); nothing without either, as before.
  std::shared_ptr<SharedSecret> device_token;  // set_device_token replaces it; the link only reads it
  std::optional<std::string> enroll_token;
  // How long the server may send nothing at all (a ping goes out halfway)
  // before the connection is given up.
  std::chrono::seconds silence{30};
  bool fixed_reconnect = false;  // one second between attempts: for measuring a fleet only
  std::shared_ptr<LinkProgress> progress = std::make_shared<LinkProgress>();
  // Called on the link's strand each time the server has accepted the link,
  // once the first message has gone out (or there was none to send): must
  // not block.
  std::function<void()> on_connected;
};

// Runs for ever: one connection after the other, each an attempt and, when
// it succeeds, the life of that connection, on a strand (the reader and the
// writer share the stream). The TLS context is built when the first wss
// connection is set up.
boost::asio::awaitable<void> stay_connected(std::string ws_base, AppType app_type, QueuePtr incoming,
                                            QueuePtr outgoing, std::shared_ptr<const LinkSettings> settings);


}  // namespace zd::ws

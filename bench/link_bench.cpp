// Round trips over the link. `link_bench serve PORT` waits on
// ws://127.0.0.1:PORT/api/online for one client (the daemon, or the bare
// echo client below), sends it requests that run no script and prints, as
// JSON, the p50 and p99 of 2000 round trips with one request in flight and
// the requests per second with 1000 in flight. With a directory as the fifth
// argument, each round trip is followed by the least a durable settings
// file costs, written there (see durable_write), and the p50 of those is
// printed too: the two are measured side by side, under the same state of
// the disk. `link_bench echo PORT` is the bare echo client: it sends every
// message straight back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Ws = websocket::stream<tcp::socket>;

std::string request_id(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
  return buf;
}

std::string request(unsigned n, const std::string& payload) {
  return R"({"kind":"Request","payload":{"request_id":")" + request_id(n) + R"(","payload":)" + payload + "}}";
}

// The id of an answer (or of an echoed request), or "" for other messages.
std::string id_of(const std::string& text) {
  if (text.find(R"("kind":"Ping")") != std::string::npos || text.find(R"("kind":"State")") != std::string::npos) {
    return "";
  }
  const auto at = text.find(R"("request_id":")");
  return at == std::string::npos ? "" : text.substr(at + 14, 36);
}

asio::awaitable<std::string> read_text(Ws& ws) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
  if (ec) throw beast::system_error(ec);
  co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> write_text(Ws& ws, std::string text) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
  if (ec) throw beast::system_error(ec);
}

asio::awaitable<void> write_many(Ws& ws, std::vector<std::string> texts) {
  for (auto& t : texts) co_await write_text(ws, std::move(t));
}

// What a durable settings file costs at least: written, flushed, renamed
// into place, the directory flushed. In microseconds.
double durable_write(const std::string& dir) {
  const std::string temp = dir + "/.app-vars.json.tmp";
  const std::string target = dir + "/app-vars.json";
  static const char text[] = R"({"camera":"c","kiosk_url":"k"})";
  const auto t0 = Clock::now();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1) &&
                  ::fsync(fd) == 0 && ::close(fd) == 0 && ::rename(temp.c_str(), target.c_str()) == 0;
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!ok || d < 0 || ::fsync(d) != 0 || ::close(d) != 0) {
    std::perror("link_bench: durable write");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

asio::awaitable<void> serve(unsigned short port, std::string payload, std::string label, std::string durable_dir) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), port});
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  Ws ws(std::move(socket));
  ws.binary(true);
  co_await ws.async_accept(asio::use_awaitable);

  unsigned n = 0;
  // One in flight.
  std::vector<double> rtt;
  std::vector<double> durable;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = request_id(++n);
    const auto t0 = Clock::now();
    co_await write_text(ws, request(n, payload));
    while (id_of(co_await read_text(ws)) != id) {
    }
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!durable_dir.empty()) durable.push_back(durable_write(durable_dir));
  }
  std::sort(rtt.begin(), rtt.end());
  std::sort(durable.begin(), durable.end());
  // A thousand in flight.
  std::vector<std::string> batch;
  std::set<std::string> waiting;
  for (int i = 0; i < 1000; ++i) {
    waiting.insert(request_id(++n));
    batch.push_back(request(n, payload));
  }
  const auto t0 = Clock::now();
  asio::co_spawn(ex, write_many(ws, std::move(batch)), asio::detached);
  while (!waiting.empty()) waiting.erase(id_of(co_await read_text(ws)));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("{\"client\":\"%s\",\"p50_us\":%.1f,\"p99_us\":%.1f,\"per_second\":%.0f", label.c_str(),
              rtt[rtt.size() / 2], rtt[rtt.size() * 99 / 100], 1000 / seconds);
  if (!durable.empty()) std::printf(",\"durable_write_p50_us\":%.1f", durable[durable.size() / 2]);
  std::printf("}\n");
  std::exit(0);
}

asio::awaitable<void> echo(unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  Ws ws(std::move(socket));
  ws.binary(true);
  co_await ws.async_handshake("127.0.0.1", "/api/online", asio::use_awaitable);
  while (true) {
    auto [ec, text] = co_await asio::co_spawn(ex, read_text(ws), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await write_text(ws, std::move(text));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_bench serve PORT [PAYLOAD LABEL [DIR]] | link_bench echo PORT\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  asio::io_context io(1);
  try {
    if (mode == "serve") {
      const std::string payload = argc > 3 ? argv[3] : R"({"command":"no_such_command"})";
      const std::string label = argc > 4 ? argv[4] : "client";
      const std::string durable_dir = argc > 5 ? argv[5] : "";
      asio::co_spawn(io, serve(port, payload, label, durable_dir), asio::detached);
    } else {
      asio::co_spawn(io, echo(port), asio::detached);
    }
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "link_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Reading and writing what travels on the link.
#include <benchmark/benchmark.h>

#include "command/display.hpp"
#include "data/commands.hpp"
#include "data/json_read.hpp"
#include "data/json_write.hpp"
#include "task/state_task.hpp"
#include "ws/envelope.hpp"

namespace {

// The one request every benchmark here starts from: a set_app command with an argument list and an
// environment, so decoding and reading go through arrays and objects as well as plain strings.
const char* const request_text =
    R"({"kind":"Request","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":)"
    R"({"command":"set_app","params":{"app":"kiosk","exe":"/usr/bin/kiosk","args":["--full"],"env":{"A":"1"}}}}})";

void envelope_decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zd::ws::decode(request_text));
}
BENCHMARK(envelope_decode);

void envelope_encode(benchmark::State& state) {
  // Decoded once, outside the timed loop, and dereferenced without a check, so only encoding is
  // measured; if this text stopped decoding, every benchmark built on it would fail before timing
  // anything.
  const auto envelope = *zd::ws::decode(request_text);
  for (auto _ : state) benchmark::DoNotOptimize(zd::ws::encode(envelope));
}
BENCHMARK(envelope_encode);

void envelope_diag(benchmark::State& state) {
  const auto envelope = *zd::ws::decode(request_text);
  for (auto _ : state) benchmark::DoNotOptimize(zd::ws::diag(envelope));
}
BENCHMARK(envelope_diag);

void command_read(benchmark::State& state) {
  // Only read_command is timed, on the payload of the request decoded above.
  const auto payload = std::get<zd::ws::Request>(*zd::ws::decode(request_text)).payload;
  for (auto _ : state) benchmark::DoNotOptimize(zd::data::read_command(payload));
}
BENCHMARK(command_read);

void command_diag(benchmark::State& state) {
  // Needs both the decode and read_command to succeed; only diag is timed.
  const auto command = *zd::data::read_command(std::get<zd::ws::Request>(*zd::ws::decode(request_text)).payload);
  for (auto _ : state) benchmark::DoNotOptimize(zd::data::diag(command));
}
BENCHMARK(command_diag);

void xrandr_listing_parse(benchmark::State& state) {
  // A listing of 16 outputs: one connected output with 28 mode lines, then 15 disconnected
  // outputs, DUMMY1 to DUMMY15.
  std::string listing = "Screen 0: minimum 64 x 64, current 1280 x 800, maximum 32767 x 32767\n"
                        "DUMMY0 connected primary 1280x800+0+0 0mm x 0mm\n";
  for (int i = 0; i < 28; ++i) listing += "   1280x800      59.81*+\n";
  for (int i = 1; i < 16; ++i) listing += "DUMMY" + std::to_string(i) + " disconnected\n";
  for (auto _ : state) benchmark::DoNotOptimize(zd::parse_xrandr_listing(listing));
}
BENCHMARK(xrandr_listing_parse);

void state_report_build(benchmark::State& state) {
  // Cpu, memory, app, app configuration and rotation are all set, so the report built carries each
  // of these parts; the time is taken once, before the loop.
  zd::task::StateInputs in;
  in.now = std::chrono::system_clock::now();
  in.cpu = 3.5f;
  in.mem = 1048576000;
  in.mem_max = 4096000000;
  in.app = "kiosk";
  in.app_config = zd::data::App{"kiosk", {"--full"}, "/usr/bin/kiosk", {{"A", "1"}}};
  in.xrandr = zd::data::XrandrRotation{"HDMI-1", zd::data::Orientation::Left};
  // Building the report and turning it into text are timed together.
  for (auto _ : state) benchmark::DoNotOptimize(zd::json::to_text(zd::task::build_state_report(in)));
}
BENCHMARK(state_report_build);

}  // namespace

// Reading and writing what travels on the link.
#include <benchmark/benchmark.h>

#include "data/commands.hpp"
#include "data/json_read.hpp"
#include "ws/envelope.hpp"

namespace {

const char* const request_text =
    R"({"kind":"Request","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":)"
    R"({"command":"set_app","params":{"app":"kiosk","exe":"/usr/bin/kiosk","args":["--full"],"env":{"A":"1"}}}}})";

void envelope_decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zd::ws::decode(request_text));
}
BENCHMARK(envelope_decode);

void envelope_encode(benchmark::State& state) {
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
  const auto payload = std::get<zd::ws::Request>(*zd::ws::decode(request_text)).payload;
  for (auto _ : state) benchmark::DoNotOptimize(zd::data::read_command(payload));
}
BENCHMARK(command_read);

void command_diag(benchmark::State& state) {
  const auto command = *zd::data::read_command(std::get<zd::ws::Request>(*zd::ws::decode(request_text)).payload);
  for (auto _ : state) benchmark::DoNotOptimize(zd::data::diag(command));
}
BENCHMARK(command_diag);

}  // namespace

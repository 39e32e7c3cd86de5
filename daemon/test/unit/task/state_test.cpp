#include "task/state_task.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "command/process_command.hpp"
#include "data/json_write.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "task/dispatch.hpp"

namespace zd::task {
namespace {

using namespace std::chrono;

TEST(DeviceTime, FractionOnlyWhenThereIsOne) {
  const system_clock::time_point second = sys_days{year{2024} / 5 / 1} + hours{12} + minutes{34} + seconds{56};
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds{0}, "2024-05-01T12:34:56Z"},
      {milliseconds{120}, "2024-05-01T12:34:56.120Z"},
      {microseconds{1}, "2024-05-01T12:34:56.000001Z"},
      {nanoseconds{123456789}, "2024-05-01T12:34:56.123456789Z"},
      {nanoseconds{500}, "2024-05-01T12:34:56.000000500Z"},
  };
  for (const auto& [fraction, text] : cases) {
    EXPECT_EQ(device_time(second + duration_cast<system_clock::duration>(fraction)), text);
  }
}

TEST(StateReport, NothingSaved) {
  StateInputs in;
  in.now = sys_days{year{2024} / 5 / 1};
  in.cpu = std::numeric_limits<float>::quiet_NaN();
  in.mem = 100;
  in.mem_max = 400;
  EXPECT_EQ(json::to_text(build_state_report(in)),
            R"({"app":null,"app_config":null,"app_vars":null,"cpu":null,"current_input":null,)"
            R"("device_time":"2024-05-01T00:00:00Z","mem":100,"mem_max":400,"xinput":null,"xrandr":null})");
}

TEST(StateReport, SavedRecordsWithSortedMembers) {
  StateInputs in;
  in.now = sys_days{year{2024} / 5 / 1};
  in.cpu = 0.1f;
  in.app = "kiosk";
  in.app_config = data::App{"kiosk", {"-f"}, "/usr/bin/kiosk", {{"Z", "1"}, {"A", "2"}}};
  in.app_vars = data::AppVars{"c", "k"};
  in.current_input = "";
  in.xinput = data::XinputTransform{{data::XInput::Kind::Zytronic, {}}};
  in.xrandr = data::XrandrRotation{"HDMI-1", data::Orientation::Left};
  EXPECT_EQ(json::to_text(build_state_report(in)),
            R"({"app":"kiosk","app_config":{"app":"kiosk","args":["-f"],"env":{"A":"2","Z":"1"},"exe":"/usr/bin/kiosk"},)"
            R"("app_vars":{"camera":"c","kiosk_url":"k"},"cpu":0.10000000149011612,"current_input":"",)"
            R"("device_time":"2024-05-01T00:00:00Z","mem":0,"mem_max":0,"xinput":{"xinput":"zytronic"},)"
            R"("xrandr":{"orientation":"left","screen":"HDMI-1"}})");
}

TEST(StateReport, TheScreenMemberOnlyWithTheWatch) {
  StateInputs in;
  in.now = sys_days{year{2024} / 5 / 1};
  in.cpu = 1;
  in.screen = nlohmann::json{{"black", true}, {"unchanged_s", 180}};
  const std::string text = json::to_text(build_state_report(in));
  EXPECT_NE(text.find(R"("mem_max":0,"screen":{"black":true,"unchanged_s":180},"xinput":null)"), std::string::npos)
      << text;
  in.screen.reset();
  EXPECT_EQ(json::to_text(build_state_report(in)).find("screen"), std::string::npos);
}

// xinput's exit code is not an error here: whatever it printed is reported.
TEST(StateReport, DisplayPowerAndHealthOnlyWhenAskedFor) {
  StateInputs in;
  EXPECT_FALSE(build_state_report(in).contains("display_power"));
  EXPECT_FALSE(build_state_report(in).contains("health"));
  in.display_power = "off";
  in.health = nlohmann::json{{"app_restarts", 2}};
  const auto report = build_state_report(in);
  EXPECT_EQ(report["display_power"], "off");
  EXPECT_EQ(report["health"], (nlohmann::json{{"app_restarts", 2}}));
}

TEST(Health, FiguresWithTheirUnits) {
  HealthInputs in;
  in.disk_free = 1000;
  in.disk_total = 4000;
  in.root_free = 10;
  in.root_total = 20;
  in.mem_available = 3;
  in.mem_total = 8;
  in.uptime_s = 12345.67;
  in.load_1m = 0.25;
  in.daemon_rss = 9000000;
  in.app_restarts = 1;
  EXPECT_EQ(json::to_text(health_json(in)),
            R"({"app_restarts":1,"daemon_rss_bytes":9000000,"disk_free_bytes":1000,"disk_total_bytes":4000,)"
            R"("load_1m":0.25,"mem_available_bytes":3,"mem_total_bytes":8,"root_free_bytes":10,"root_total_bytes":20,)"
            R"("uptime_s":12345})");
  in.temperature_c = 48.5;
  EXPECT_EQ(health_json(in)["temperature_c"], 48.5);
  // Readings no sensor or kernel can give are left out, each on its own.
  const struct {
    const char* member;
    std::optional<double> HealthInputs::*field;
    double value;
  } implausible[] = {
      {"temperature_c", &HealthInputs::temperature_c, 1e20},
      {"temperature_c", &HealthInputs::temperature_c, -300},
      {"load_1m", &HealthInputs::load_1m, 1e308},
      {"load_1m", &HealthInputs::load_1m, std::nan("")},
      {"uptime_s", &HealthInputs::uptime_s, 0},
      {"uptime_s", &HealthInputs::uptime_s, -5},
  };
  for (const auto& c : implausible) {
    HealthInputs broken = in;
    broken.*c.field = c.value;
    const auto out = health_json(broken);
    EXPECT_FALSE(out.contains(c.member)) << c.member << " " << c.value;
    EXPECT_TRUE(out.contains("disk_free_bytes"));
  }
  const auto real = health_json(gather_health(0));
  for (const char* member : {"disk_free_bytes", "disk_total_bytes", "mem_total_bytes", "uptime_s", "load_1m",
                             "daemon_rss_bytes"}) {
    EXPECT_TRUE(real.contains(member)) << member;
  }
}

TEST(Health, LowSpaceIsSaidOnceEachWay) {
  LowSpaceWatch watch;
  const std::uint64_t gib = 1ull << 30;
  EXPECT_FALSE(watch.look(50 * gib, 100 * gib));
  EXPECT_EQ(watch.look(4 * gib, 100 * gib),
            "The working directory's file system is nearly full: 4096 MB (4.0 %) free; saving a setting may fail");
  EXPECT_FALSE(watch.look(3 * gib, 100 * gib));
  EXPECT_EQ(watch.look(6 * gib, 100 * gib), "The working directory's file system has room again: 6144 MB (6.0 %) free");
  EXPECT_TRUE(watch.look(50ull << 20, 200ull << 20)) << "under 100 MB, whatever the share";
}

TEST(StateReport, CurrentInputWhenTheToolFails) {
  test::TempWorkDir dir;
  test::FakeTools tools;
  dir.write("xinput-config.json", R"({"xinput":"other"})");
  ProcessorUse cpu;
  RunningApp running;
  const struct {
    const char* name;
    const char* out;
    int code;
    const char* current_input;
  } cases[] = {
      {"device missing", "", 1, ""},
      {"partial output then failure", "Device 'x':\n", 1, "Device 'x':\n"},
      {"the properties", "props\n", 0, "props\n"},
  };
  for (const auto& c : cases) {
    tools.add("xinput", c.out, "unable to find device 9\n", c.code);
    const auto in = gather_state(cpu, running);
    EXPECT_EQ(in.current_input, c.current_input) << c.name;
  }
  tools.clear_calls();
  (void)gather_state(cpu, running);
  EXPECT_EQ(tools.calls(), (std::vector<test::FakeTools::Call>{{"xinput", "list-props", "9"}}));
}

TEST(DispatchHealth, ServesWhileIdleOrInsideABoundedHandler) {
  using Clock = DispatchHealth::Clock;
  const auto t0 = Clock::time_point(std::chrono::hours(1));
  const auto bound = std::chrono::seconds(150);
  DispatchHealth health;
  EXPECT_TRUE(health.can_serve(t0)) << "idle";
  health.handler_started(t0, bound);
  EXPECT_TRUE(health.can_serve(t0 + bound)) << "inside its bound";
  EXPECT_FALSE(health.can_serve(t0 + bound + std::chrono::seconds(1))) << "stuck";
  health.handler_ended();
  EXPECT_TRUE(health.can_serve(t0 + std::chrono::hours(5))) << "idle again";
  // An update's download may take ten minutes.
  health.handler_started(t0, handler_time_bound(data::command<"update_daemon">{}));
  EXPECT_TRUE(health.can_serve(t0 + std::chrono::minutes(10)));
}

}  // namespace
}  // namespace zd::task

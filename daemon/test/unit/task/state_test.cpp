#include "task/state_task.hpp"

#include <gtest/gtest.h>

#include <limits>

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
  EXPECT_TRUE(health.can_serve(t0, bound)) << "idle";
  health.handler_started(t0);
  EXPECT_TRUE(health.can_serve(t0 + bound, bound)) << "inside its bound";
  EXPECT_FALSE(health.can_serve(t0 + bound + std::chrono::seconds(1), bound)) << "stuck";
  health.handler_ended();
  EXPECT_TRUE(health.can_serve(t0 + std::chrono::hours(5), bound)) << "idle again";
}

}  // namespace
}  // namespace zd::task

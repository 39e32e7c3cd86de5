#include "base/proc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace zd {
namespace {

using namespace std::chrono;

TEST(Proc, StatAndMeminfo) {
  auto t = parse_proc_stat("cpu  100 5 50 800 20 3 2 1 7 0\ncpu0 1 2 3 4\nintr 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 981u);
  EXPECT_EQ(t->busy, 161u);
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu 1 x 3 4\n"));
  EXPECT_FALSE(parse_proc_stat(""));

  auto m = parse_meminfo("MemTotal:       16000 kB\nMemFree:  1 kB\nMemAvailable:    4000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000u * 1024);
  EXPECT_EQ(m->available, 4000u * 1024);
  EXPECT_FALSE(parse_meminfo("MemTotal: 1 kB\n"));
}

TEST(Proc, UptimeLoadAndTemperatures) {
  EXPECT_EQ(parse_first_number("12345.67 2345.6\n"), 12345.67);
  EXPECT_EQ(parse_first_number("0.52 0.58 0.59 1/257 12345\n"), 0.52);
  EXPECT_FALSE(parse_first_number(""));
  EXPECT_FALSE(parse_first_number("x 1"));
  char dir_name[] = "/tmp/zd-thermal-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(dir_name);
  EXPECT_FALSE(highest_temperature(root)) << "no zone, no temperature";
  for (const auto& [zone, temp] : {std::pair{"thermal_zone0", "41000\n"}, std::pair{"thermal_zone1", "56500\n"},
                                   std::pair{"cooling_device0", "99000\n"}}) {
    std::filesystem::create_directory(root / zone);
    std::ofstream(root / zone / "temp") << temp;
  }
  EXPECT_EQ(highest_temperature(root), 56.5);
  std::filesystem::remove_all(root);
  EXPECT_GT(own_rss().value_or(0), 1u << 20);
}

TEST(Proc, TheRealFiguresAreSane) {
  ProcessorUse cpu;
  std::this_thread::sleep_for(milliseconds(50));
  cpu.refresh();
  const float use = cpu.usage();
  EXPECT_TRUE(std::isnan(use) || (use >= 0 && use <= 100));
  auto memory = read_memory();
  ASSERT_TRUE(memory);
  EXPECT_LE(memory->available, memory->total);
}

}  // namespace
}  // namespace zd

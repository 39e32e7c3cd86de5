#include "base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zd::log {
namespace {

using namespace std::chrono;

const system_clock::time_point when = sys_days{year{2024} / 5 / 1} + hours{8} + minutes{0} + seconds{7} + milliseconds{900};

TEST(LogLine, Format) {
  EXPECT_EQ(format_line(when, Level::info, target::ws, "Received request Ping", false),
            "[2024-05-01T08:00:07Z INFO  zendrix_daemon::ws] Received request Ping\n");
  EXPECT_EQ(format_line(when, Level::warn, target::ws, "Cannot get machine id", false),
            "[2024-05-01T08:00:07Z WARN  zendrix_daemon::ws] Cannot get machine id\n");
  EXPECT_EQ(format_line(when, Level::error, target::main, "x", false), "[2024-05-01T08:00:07Z ERROR zendrix_daemon] x\n");
  EXPECT_EQ(format_line(when, Level::debug, target::task, "", false), "[2024-05-01T08:00:07Z DEBUG zendrix_daemon::task] \n");
}

TEST(LogLine, FurtherLinesAreIndentedSoNoLineCanBeForged) {
  EXPECT_EQ(format_line(when, Level::error, target::ws, "first\n[2024-05-01T08:00:07Z INFO  zendrix_daemon] forged\n", false),
            "[2024-05-01T08:00:07Z ERROR zendrix_daemon::ws] first\n"
            "    [2024-05-01T08:00:07Z INFO  zendrix_daemon] forged\n"
            "    \n");
}

TEST(LogLine, ColourWrapsLevelAndBrackets) {
  EXPECT_EQ(format_line(when, Level::error, target::ws, "m", true),
            "\x1b[2m[\x1b[0m2024-05-01T08:00:07Z \x1b[31mERROR\x1b[0m zendrix_daemon::ws\x1b[2m]\x1b[0m m\n");
}

TEST(LogFilter, DirectivesAndMatching) {
  const struct {
    const char* filter;
    const char* target;
    Level expected;
  } cases[] = {
      {"", "zendrix_daemon", Level::info},
      {"debug", "zendrix_daemon::ws", Level::debug},
      {"WARN", "zendrix_daemon", Level::warn},
      {"zendrix_daemon=debug", "zendrix_daemon::ws", Level::debug},
      {"zendrix_daemon=debug", "zendrix_daemon", Level::debug},
      {"zendrix_daemon=debug", "other", Level::off},
      {"zendrix_daemon=debug", "zendrix_daemonx", Level::off},
      {"warn,zendrix_daemon::ws=trace", "zendrix_daemon::ws", Level::trace},
      {"warn,zendrix_daemon::ws=trace", "zendrix_daemon::task", Level::warn},
      {"zendrix_daemon::ws=error, zendrix_daemon=debug", "zendrix_daemon::ws", Level::error},
      {"zendrix_daemon=debug,zendrix_daemon::ws=off", "zendrix_daemon::ws", Level::off},
      {"zendrix_daemon::ws", "zendrix_daemon::ws", Level::trace},
      {"bogus=loud,=info,a=b=c", "zendrix_daemon", Level::info},
      {"bogus=loud,error", "zendrix_daemon", Level::error},
      {"off", "zendrix_daemon", Level::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
  EXPECT_TRUE(Filter{}.enabled(Level::info, target::ws));
  EXPECT_FALSE(Filter{}.enabled(Level::debug, target::ws));
  EXPECT_FALSE(Filter::parse("trace").enabled(Level::off, target::ws));
}

// A filter that names no level and no target of this daemon would silence
// everything, errors included: such a text is not used.
TEST(LogFilter, OnlyAFilterThatNamesALevelOrOurTargetIsUsable) {
  const std::pair<const char*, bool> cases[] = {
      {"info", true},        {"off", true},
      {"zendrix_daemon::ws=debug", true}, {"zendrix_daemon", true},
      {"warning", false},    {"inf", false},
      {"other=debug", false}, {"zendrix=debug", false},
      {"bogus,error", true},
  };
  for (const auto& [text, usable] : cases) EXPECT_EQ(Filter::parse(text).usable(), usable) << text;
}

// Under journald: the priority leads every line, the time stamp is the
// journal's own.
TEST(LogJournal, PriorityPrefixesAndNoTimestamp) {
  const struct {
    Level level;
    const char* message;
    const char* line;
  } cases[] = {
      {Level::error, "failed", "<3>[ERROR zendrix_daemon::ws] failed\n"},
      {Level::warn, "careful", "<4>[WARN  zendrix_daemon::ws] careful\n"},
      {Level::info, "two\nlines", "<6>[INFO  zendrix_daemon::ws] two\n<6>    lines\n"},
      {Level::debug, "d", "<7>[DEBUG zendrix_daemon::ws] d\n"},
      {Level::trace, "t", "<7>[TRACE zendrix_daemon::ws] t\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_journal_line(c.level, target::ws, c.message), c.line);
}

TEST(LogClip, LongMessagesAreCutAtACharacterWithAMark) {
  EXPECT_EQ(clip("short", 10), "short");
  EXPECT_EQ(clip("abcdefghij", 4), "abcd [... 6 more bytes]");
  // "é" is two bytes: the cut does not split it.
  EXPECT_EQ(clip("abcé", 4), "abc [... 2 more bytes]");
}

TEST(LogStyle, Names) {
  EXPECT_EQ(parse_style("always"), Style::always);
  EXPECT_EQ(parse_style("never"), Style::never);
  EXPECT_EQ(parse_style("auto"), Style::auto_);
  EXPECT_EQ(parse_style("bogus"), Style::auto_);
}

}  // namespace
}  // namespace zd::log

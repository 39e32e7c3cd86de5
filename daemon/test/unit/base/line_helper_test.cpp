#include "base/line_helper.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace zd {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const char* script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

auto soon(std::chrono::milliseconds d = 10s) { return std::chrono::steady_clock::now() + d; }

// A line asked, a line answered, for as long as it runs; its end is seen.
TEST(LineHelper, AnswersLineByLineUntilItEnds) {
  LineHelper h;
  ASSERT_TRUE(h.start(shell("while read l; do echo \"got $l\"; done; exit 4"), "the echo"));
  for (const char* line : {"one", "two"}) {
    ASSERT_TRUE(h.send(std::string(line) + "\n"));
    auto answer = h.read_line(soon(), 10s);
    ASSERT_TRUE(answer && *answer) << (answer ? "ended" : answer.error().message);
    EXPECT_EQ(**answer, std::string("got ") + line);
  }
  EXPECT_FALSE(h.ended_by_itself());
  h.end(10s);  // its input closes: it ends by itself, with its own status
  ASSERT_TRUE(h.status());
  EXPECT_TRUE(WIFEXITED(*h.status()) && WEXITSTATUS(*h.status()) == 4);
  EXPECT_FALSE(h.running());
  EXPECT_FALSE(h.send("three\n"));
}

// Its errors are its answer when asked for (the gamma control's way), and a
// helper that says nothing in time is an error of kind timed_out, named.
TEST(LineHelper, ErrorsTimeoutsAndAHelperThatWillNotEnd) {
  LineHelper said;
  ASSERT_TRUE(said.start(shell("echo 'no gamma here' >&2; exit 3"), "the gamma control", true));
  auto line = said.read_line(soon(), 10s);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "no gamma here");
  EXPECT_FALSE(*said.read_line(soon(), 10s)) << "then its output ends";

  LineHelper silent;
  ASSERT_TRUE(silent.start(shell("trap '' TERM; exec sleep 60"), "the screen capture"));
  auto late = silent.read_line(soon(50ms), 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::timed_out);
  EXPECT_EQ(late.error().message, "The screen capture timed out after 50 ms");
  silent.end(50ms);  // it keeps running without its input: killed
  ASSERT_TRUE(silent.status());
  EXPECT_TRUE(WIFSIGNALED(*silent.status()) && WTERMSIG(*silent.status()) == SIGKILL);
}

}  // namespace
}  // namespace zd

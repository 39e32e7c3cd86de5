/*
 * Tests run_shell, run_strict and shell_quote by running real shell scripts and checking what each
 * call returns. On success the result holds the exit code and the captured stdout and stderr text;
 * on failure it holds an error with a kind and a message. run_shell takes either a time limit or a
 * ShellRun whose max_output bounds the captured output. run_strict yields stdout only when the
 * script exits 0, and otherwise returns stderr as the error message. Several tests move into a
 * temporary working directory so that files the script writes through relative paths can be read
 * back afterwards.
 */
#include "base/shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;

// The whole script goes to one shell, so the failing `false` only sets a status that later lines
// replace. The reported exit code comes from the last line, and stderr is captured apart from
// stdout.
TEST(Shell, LinesRunInOrderAndAFailingLineDoesNotStopTheNext) {
  auto r = run_shell("echo one\nfalse\necho two >&2\necho three");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, "one\nthree\n");
  EXPECT_EQ(r->stderr_text, "two\n");
}

TEST(Shell, ExitCodes) {
  const std::pair<const char*, int> cases[] = {
      {"true", 0}, {"exit 3", 3}, {"false", 1}, {"kill -9 $$", -1}, {"no-such-command-zd", 127}};
  for (const auto& [script, code] : cases) {
    auto r = run_shell(script);
    ASSERT_TRUE(r) << script;
    EXPECT_EQ(r->exit_code, code) << script;
  }
}

TEST(Shell, BothStreamsAreReadAtOnce) {
  // Each stream carries far more than a pipe holds, written at the same time:
  // reading one stream after the other would never finish.
  auto r = run_shell("(head -c 3000000 /dev/zero | tr '\\0' a) & head -c 3000000 /dev/zero | tr '\\0' b >&2; wait",
                     30s);
  // Under the 30 s limit, a reader that blocked on one full pipe would end as a timeout error and
  // fail this assertion instead of hanging the test.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_text, std::string(3000000, 'a'));
  EXPECT_EQ(r->stderr_text, std::string(3000000, 'b'));
}

TEST(Shell, InvalidUtf8BecomesReplacementCharacters) {
  // `\377` cannot start a UTF-8 sequence, and `\303` is a lead byte with nothing after it. Each
  // becomes one replacement character, and the valid bytes around them are kept.
  auto r = run_shell("printf 'a\\377b'; printf '\\303' >&2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r->stderr_text, "\xEF\xBF\xBD");
}

TEST(Shell, RunsInTheWorkingDirectoryWithTheEnvironment) {
  test::TempWorkDir dir;
  ::setenv("ZD_SHELL_TEST", "from the daemon", 1);
  // The script writes to a relative path that dir.read then finds, so it must run in dir's
  // directory. It also sees the variable set just above through the inherited environment.
  auto r = run_shell("printf %s \"$ZD_SHELL_TEST\" > relative.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(dir.read("relative.txt"), "from the daemon");
}

TEST(Shell, TheScriptInheritsOnlyTheStandardDescriptors) {
  test::TempWorkDir dir;
  dir.write("marker", "");
  const int leaked = ::open("marker", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);
  // `exec` makes ls replace the shell, so /proc/self/fd lists the shell's own descriptors. fds.txt
  // shows up there through the redirection, which shows the listing worked.
  auto r = run_shell("exec ls -l /proc/self/fd > fds.txt");
  ::close(leaked);
  ASSERT_TRUE(r);
  const std::string fds = dir.read("fds.txt");
  EXPECT_NE(fds.find("fds.txt"), std::string::npos);
  EXPECT_EQ(fds.find("marker"), std::string::npos) << fds;
}

TEST(Shell, TheTimeLimitEndsTheWholeProcessGroup) {
  test::TempWorkDir dir;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep's pid is saved before the limit hits, so the test can later check that
  // the kill reached that child and not only the shell.
  auto r = run_shell("sleep 30 & echo $! > child.pid; sleep 30", 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed out after 500 ms");
  EXPECT_EQ(r.error().kind, ErrorKind::timed_out);
  // The 10 s bound shows the call returned soon after the 500 ms limit, not after the 30 s sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t child = std::stoi(dir.read("child.pid"));
  // The background child was killed with the shell (it may linger as a zombie
  // until its new parent reaps it, but it no longer runs).
  bool gone = false;
  // The loop polls up to 50 times at 50 ms, about 2.5 s in all. An empty stat read means the
  // process is gone, and ") Z " is the state field that follows the command name in
  // /proc/<pid>/stat.
  for (int i = 0; i < 50 && !gone; ++i) {
    const std::string stat = test::TempWorkDir::read_file("/proc/" + std::to_string(child) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  // A short run afterwards checks that the timeout left run_shell usable for the next call.
  auto quick = run_shell("echo in time", 5s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->stdout_text, "in time\n");
}

// The causes a caller decides by come with their kind, whatever the text.
TEST(Shell, AnOutputPastItsBoundIsAKindOfItsOwn) {
  ShellRun how;
  how.max_output = 1000;
  // `yes` writes without end, so the 1000-byte bound has to stop it.
  auto r = run_shell("yes", how);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::output_too_large);
  EXPECT_EQ(r.error().message, "The output is larger than 1000 bytes");
  // A nonzero exit through run_strict is a failure of kind other, distinct from the timeout and
  // output-size kinds.
  auto failed = run_strict("exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::other);
}

TEST(Shell, StrictRun) {
  auto ok = run_strict("echo out; echo err >&2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "out\n");
  // On failure, stderr becomes the error message unchanged, with all its lines, and stdout is
  // dropped.
  auto failed = run_strict("echo out; printf 'line 1\\nline 2\\n' >&2; exit 4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "line 1\nline 2\n");
  // A failure with no stderr gives an empty message; nothing is made up from the exit code.
  auto silent = run_strict("exit 1");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "");
}

TEST(ShellQuote, HostileTextsReachTheProgramByteForByte) {
  test::TempWorkDir dir;
  const std::string cases[] = {
      "'", "''", "$(touch pwned)", "`touch pwned`", "a; touch pwned", "a | touch pwned", "a && touch pwned",
      "< /etc/passwd", "> pwned", "line\nbreak", "back\\slash", "*", "~", "$HOME", "${IFS}", "%s%n", "-n",
      "--help", "\xff\xfe invalid", "", " leading and trailing ", "\t\r\x1b",
  };
  for (const auto& text : cases) {
    auto quoted = shell_quote(text);
    ASSERT_TRUE(quoted) << text;
    // printf '%s' writes the quoted argument back byte for byte. The fixed '%s' format keeps texts
    // like "%s%n" from being read as a format.
    auto r = run_shell("printf '%s' " + *quoted + " > arg.bin; printf '%s\\n' " + *quoted + " | wc -l");
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(dir.read("arg.bin"), text);
    // If pwned appears in the directory, one of the texts ran as a command.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned")) << text;
  }
  // A single quote closes the quoting, appears escaped, then reopens the quoting: it's becomes
  // 'it'\''s'.
  EXPECT_EQ(*shell_quote("it's"), "'it'\\''s'");
}

TEST(ShellQuote, ANulByteIsRefused) {
  auto q = shell_quote(std::string("a\0b", 3));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "the text holds a NUL byte, which cannot be passed to a program");
  // run_shell refuses a script that holds a NUL as well.
  EXPECT_FALSE(run_shell(std::string("echo a\0b", 8)));
}

}  // namespace
}  // namespace zd

/*
 * Tests the update state machine as pure functions over Record. next_act says what to do for a
 * record's step, the after_* functions fold each act's result into a new record, and outcome gives
 * the result and reason once the step has ended. The file also covers the record's encode and
 * decode, and at_start, which decides what a starting daemon does with a leftover record. It tests
 * the version rules compare_versions, upstream_version and valid_version, and dpkg_error, which
 * picks the cause out of dpkg's output. Records are built in memory, and apart from the dpkg
 * cross-check no file or process is involved.
 */
#include "command/update_machine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

namespace zd::update {
namespace {

using namespace std::chrono_literals;

// A record that is accepted but not yet installed, taking 0.2.0 to 0.3.0 with a 15 s confirmation
// bound. Other cases change its step and waited time.
Record pending() {
  Record r;
  r.step = Step::pending;
  r.from = "0.2.0";
  r.to = "0.3.0";
  r.sha256 = std::string(64, 'a');
  r.package = "update/package-aaa.deb";
  r.confirm = 15s;
  return r;
}

TEST(UpdateRecord, ReadBackAsWrittenAndAnythingElseIsNoRecord) {
  Record r = pending();
  r.step = Step::rolling_back;
  r.waited = 7s;
  r.result = "rolled back";
  r.reason = "0.3.0 did not connect \"quoted\"\n";
  // Re-encoding the decoded record yields the same text, so every field survives the round trip,
  // including a reason with quotes and a newline.
  const auto back = decode(encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(*back), encode(r));
  EXPECT_EQ(back->step, Step::rolling_back);
  EXPECT_EQ(back->waited, 7s);

  // Each of these is refused: empty or non-object text, an unknown step, a string field of the
  // wrong type, a negative confirm, missing confirm and waited, and truncated JSON.
  for (const char* text : {"", "{}", "[]", "null", R"({"step":"flying","from":"","to":"","sha256":"","package":"",)"
                           R"("confirm":1,"waited":0})",
                           R"({"step":"pending","from":1,"to":"","sha256":"","package":"","confirm":1,"waited":0})",
                           R"({"step":"pending","from":"","to":"","sha256":"","package":"","confirm":-1,"waited":0})",
                           R"({"step":"pending","from":"","to":"","sha256":"","package":""})", "{\"step\":\"pend"}) {
    EXPECT_FALSE(decode(text)) << text;
  }
}

TEST(UpdateRecord, WhatTheDaemonDoesAtStart) {
  // Builds the record for a step, or no record at all, and asks at_start with or without a running
  // helper.
  const auto at = [](std::optional<Step> step, bool helper_runs) {
    std::optional<Record> r;
    if (step) {
      r = pending();
      r->step = *step;
    }
    return at_start(r, helper_runs);
  };
  EXPECT_EQ(at(std::nullopt, false), AtStart::nothing);
  // A download cut short is discarded whether or not a helper runs.
  EXPECT_EQ(at(Step::downloading, false), AtStart::discard_download);
  EXPECT_EQ(at(Step::downloading, true), AtStart::discard_download);
  // Steps in the middle of an update resume only when no helper runs; when one does, the daemon
  // leaves the update to it.
  for (const Step s : {Step::pending, Step::installing, Step::installed, Step::rolling_back}) {
    EXPECT_EQ(at(s, false), AtStart::resume) << step_name(s);
    EXPECT_EQ(at(s, true), AtStart::nothing) << step_name(s);
  }
  // Steps that have ended need nothing at start.
  for (const Step s : {Step::confirmed, Step::rolled_back, Step::failed}) {
    EXPECT_EQ(at(s, false), AtStart::nothing) << step_name(s);
  }
  // download_cut_short turns a record into one whose outcome is failed.
  const Record cut = download_cut_short(pending());
  EXPECT_EQ(outcome(cut)->result, "failed");
}

// What happens at each act, as the helper feeds it, and how it ends.
struct Checked {
  // The check's result, folded in by after_check.
  Result<void> r;
};
struct Installed {
  // The install's result, folded in by after_install.
  Result<void> r;
};
struct Repaired {
  // Whether the repair completed, folded in by after_repair.
  bool complete;
};
struct Waited {
  // Whether the new daemon confirmed, folded in by after_wait.
  bool confirmed;
  // The total time waited so far, not the time added by this wait: the resumed walk passes 14 s,
  // then 15 s.
  std::chrono::seconds waited;
};
struct KeptInstalled {
  // The result of installing the kept version again, folded in by after_install_kept.
  Result<void> r;
};
using Event = std::variant<Checked, Installed, Repaired, Waited, KeptInstalled>;

struct Walk {
  const char* name;
  // The record the walk begins from.
  Record start;
  bool found;  // the record was found so on disk (a run cut short)
  std::vector<Event> events;
  std::vector<Act> acts;  // the act asked for before each event, then finish
  // The outcome's expected result and reason once the walk reaches finish.
  const char* result;
  const char* reason;
};

// A pending() record moved to the given step with the given time already waited, so a walk can
// start part way through.
Record at(Step step, std::chrono::seconds waited = 0s) {
  Record r = pending();
  r.step = step;
  r.waited = waited;
  return r;
}

TEST(UpdateMachine, EveryWayAnUpdateEnds) {
  const Result<void> ok;
  // The cause text as dpkg_error would extract it. Reasons quote it after 'dpkg -i refused the
  // package: '.
  const Result<void> refused = fail("new zendrix-daemon package pre-installation script subprocess returned error exit status 1");
  const Result<void> changed = fail("the package changed after it was checked: its SHA-256 is b, not a");
  // Each walk alternates next_act with one event. The act asked for before each event must match,
  // and no outcome may exist yet. Once a second failure occurs, as when the kept version is
  // refused, its cause is joined to the first with '; '.
  const Walk walks[] = {
      {"confirmed", pending(), true, {Checked{ok}, Installed{ok}, Waited{true, 3s}},
       {Act::check, Act::install, Act::wait}, "ok", "0.3.0 is up"},
      {"changed after the check", pending(), true, {Checked{changed}}, {Act::check}, "failed",
       "the package changed after it was checked: its SHA-256 is b, not a; nothing was installed"},
      {"refused by dpkg, the kept version back", pending(), true, {Checked{ok}, Installed{refused}, KeptInstalled{ok}},
       {Act::check, Act::install, Act::install_kept}, "failed",
       "dpkg -i refused the package: new zendrix-daemon package pre-installation script subprocess returned error "
       "exit status 1"},
      {"refused, and the kept version refused too", pending(), true,
       {Checked{ok}, Installed{refused}, KeptInstalled{fail("dependency problems")}},
       {Act::check, Act::install, Act::install_kept}, "failed",
       "dpkg -i refused the package: new zendrix-daemon package pre-installation script subprocess returned error "
       "exit status 1; installing 0.2.0 again failed too: dependency problems"},
      {"never connected", pending(), true, {Checked{ok}, Installed{ok}, Waited{false, 5s}, Waited{false, 15s},
                                             KeptInstalled{ok}},
       {Act::check, Act::install, Act::wait, Act::wait, Act::install_kept}, "rolled back",
       "0.3.0 did not connect to its server within 15 s"},
      {"the way back fails", pending(), true, {Checked{ok}, Installed{ok}, Waited{false, 16s}, KeptInstalled{refused}},
       {Act::check, Act::install, Act::wait, Act::install_kept}, "failed",
       "0.3.0 did not connect to its server within 15 s; installing 0.2.0 again failed too: new zendrix-daemon package "
       "pre-installation script subprocess returned error exit status 1"},
      // After a cut: an install found running was interrupted and is repaired.
      {"install cut short, complete after the repair", at(Step::installing), true, {Repaired{true}, Waited{true, 1s}},
       {Act::repair, Act::wait}, "ok", "0.3.0 is up"},
      {"install cut short, incomplete", at(Step::installing), true, {Repaired{false}, KeptInstalled{ok}},
       {Act::repair, Act::install_kept}, "rolled back", "the install of 0.3.0 was cut short"},
      // The confirmation clock goes on from where it stopped: 10 s of 15 had passed.
      {"wait resumed", at(Step::installed, 10s), true, {Waited{false, 14s}, Waited{false, 15s}, KeptInstalled{ok}},
       {Act::wait, Act::wait, Act::install_kept}, "rolled back", "0.3.0 did not connect to its server within 15 s"},
      {"way back resumed", [] {
         // A record cut short on the way back already holds its result and reason, and finishing
         // the kept install must keep them.
         Record r = at(Step::rolling_back);
         r.result = "rolled back";
         r.reason = "why";
         return r;
       }(), true, {KeptInstalled{ok}}, {Act::install_kept}, "rolled back", "why"},
  };
  for (const auto& w : walks) {
    Record r = w.start;
    bool found = w.found;
    // Each event must have exactly one expected act before it.
    ASSERT_EQ(w.events.size(), w.acts.size()) << w.name;
    for (std::size_t i = 0; i < w.events.size(); ++i) {
      EXPECT_EQ(next_act(r, found), w.acts[i]) << w.name << " at " << i;
      EXPECT_FALSE(outcome(r)) << w.name << " at " << i;
      // Only the first act sees found as true, because after any event the record is one written
      // by this run.
      found = false;
      // std::visit dispatches the event to its after_* function, and the if constexpr chain leaves
      // exactly one return per alternative.
      r = std::visit(
          [&](const auto& e) -> Record {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Checked>) return after_check(r, e.r);
            if constexpr (std::is_same_v<E, Installed>) return after_install(r, e.r);
            if constexpr (std::is_same_v<E, Repaired>) return after_repair(r, e.complete);
            if constexpr (std::is_same_v<E, Waited>) return after_wait(r, e.confirmed, e.waited);
            if constexpr (std::is_same_v<E, KeptInstalled>) return after_install_kept(r, e.r);
          },
          w.events[i]);
    }
    // The final record must ask for finish, carry the expected outcome, and have a step that ended
    // reports as over.
    EXPECT_EQ(next_act(r, false), Act::finish) << w.name;
    ASSERT_TRUE(outcome(r)) << w.name;
    EXPECT_EQ(outcome(r)->result, w.result) << w.name;
    EXPECT_EQ(outcome(r)->reason, w.reason) << w.name;
    EXPECT_TRUE(ended(r.step)) << w.name;
  }
}

TEST(UpdateMachine, AnInstallIsRepeatedOnlyWhenThisRunWroteIt) {
  // A record in installing that this run wrote asks for a fresh install, while one found so on
  // disk asks for a repair.
  EXPECT_EQ(next_act(at(Step::installing), false), Act::install);
  EXPECT_EQ(next_act(at(Step::installing), true), Act::repair);
  // The wait records how long it has waited, and no more than its bound.
  const Record r = after_wait(at(Step::installed), false, 6s);
  // 6 s is still under the 15 s bound, so the step stays installed.
  EXPECT_EQ(r.step, Step::installed);
  EXPECT_EQ(r.waited, 6s);
}

// Versions follow Debian's ordering: digit runs compare numerically, letters sort before other
// symbols, a tilde sorts before anything including the end, an epoch outranks everything after it,
// and a missing revision equals -0.
TEST(Versions, InDebiansOrder) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.2.0", "0.2.0", 0},        {"0.0.1", "0.2.0", -1},     {"0.10.0", "0.9.0", 1},
      {"0.3.0", "0.3.0-1", -1},     {"0.3.0-1", "0.3.0-2", -1}, {"0.3.0-10", "0.3.0-9", 1},
      {"1:0.1.0", "0.9.0", 1},      {"0.3.0~rc1", "0.3.0", -1}, {"0.3.0", "0.3.0+b1", -1},
      {"0.3.0a", "0.3.0", 1},       {"0.3.0a", "0.3.0+", -1},   {"1.0", "1.0-0", 0},
      {"0.3.0~~", "0.3.0~", -1},    {"1.01", "1.1", 0},         {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    const int got = compare_versions(c.a, c.b);
    // Only the sign of compare_versions counts, so it is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // dpkg itself agrees, where it is at hand.
    if (std::system("command -v dpkg >/dev/null") == 0) {
      // Maps the expected order to dpkg's lt, eq or gt operator. The version literals hold no
      // single quotes that would break the quoting.
      const char* op = c.order < 0 ? "lt" : c.order == 0 ? "eq" : "gt";
      const std::string check = std::string("dpkg --compare-versions '") + c.a + "' " + op + " '" + c.b + "'";
      EXPECT_EQ(std::system(check.c_str()), 0) << check;
    }
  }
  // upstream_version drops the epoch and only the revision after the last hyphen, so 0.3.0-rc-1
  // gives 0.3.0-rc.
  EXPECT_EQ(upstream_version("1:0.3.0-2"), "0.3.0");
  EXPECT_EQ(upstream_version("0.3.0-rc-1"), "0.3.0-rc");
  EXPECT_EQ(upstream_version("0.3.0"), "0.3.0");
  for (const char* v : {"0.3.0", "1:0.3.0-1", "0.3.0~rc1+b2", "0.3.0-rc-1"}) EXPECT_TRUE(valid_version(v)) << v;
  // Refused: empty text, a leading letter, an empty revision or epoch, a non-numeric epoch, a
  // space, a semicolon, an underscore, and a leading hyphen.
  for (const char* v : {"", "v0.3.0", "0.3.0-", ":0.3", "a:0.3", "0.3 0", "0.3.0;rm", "0.3.0-1_2", "-1"}) {
    EXPECT_FALSE(valid_version(v)) << v;
  }
}

// For a failing script, the indented line after 'error processing archive' is the cause. For
// dependencies, the first dpkg: message wins, with its indented lines joined by single spaces,
// over the later generic 'leaving unconfigured' line. Without any dpkg: line, the last non-empty
// line is used.
TEST(DpkgWords, TheCauseRatherThanTheLastLine) {
  const struct {
    const char* name;
    const char* output;
    const char* cause;
  } cases[] = {
      {"a failing pre-installation script",
       "(Reading database ... 31552 files and directories currently installed.)\n"
       "Preparing to unpack .../package-ab.deb ...\n"
       "dpkg: error processing archive /var/lib/zendrix-daemon/update/package-ab.deb (--install):\n"
       " new zendrix-daemon package pre-installation script subprocess returned error exit status 1\n"
       "Errors were encountered while processing:\n"
       " /var/lib/zendrix-daemon/update/package-ab.deb\n",
       "new zendrix-daemon package pre-installation script subprocess returned error exit status 1"},
      {"a missing dependency",
       "dpkg: dependency problems prevent configuration of zendrix-daemon:\n"
       " zendrix-daemon depends on libfoo1; however:\n"
       "  Package libfoo1 is not installed.\n\n"
       "dpkg: error processing package zendrix-daemon (--install):\n"
       " dependency problems - leaving unconfigured\n",
       "dpkg: dependency problems prevent configuration of zendrix-daemon: zendrix-daemon depends on libfoo1; "
       "however: Package libfoo1 is not installed."},
      {"one line", "dpkg: error: cannot access archive 'x.deb': No such file or directory\n",
       "dpkg: error: cannot access archive 'x.deb': No such file or directory"},
      {"no dpkg error at all", "something odd\nthe last words\n\n", "the last words"},
  };
  for (const auto& c : cases) EXPECT_EQ(dpkg_error(c.output), c.cause) << c.name;
  // A long cause is cut to 500 characters.
  EXPECT_EQ(dpkg_error("dpkg: error: " + std::string(2000, 'x')).size(), 500u);
}

}  // namespace
}  // namespace zd::update

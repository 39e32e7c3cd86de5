#pragma once
// An update as a small state machine kept on disk, so that a power cut or a
// kill at any moment leaves a step that the next start can finish:
//
//   downloading ─▶ pending ─▶ installing ─▶ installed ─▶ confirmed
//   (the daemon)      │           │             │
//                     ▼           ▼             ▼
//                   failed     rolling back ──▶ rolled back (or failed)
//
// The daemon downloads and checks; from `pending` on the helper
// (zendrix-update) carries the update to its end. Each step is written
// (flushed to disk) before it is acted on, so that what is found on disk is
// never further than what was done. Everything here is pure: reading and
// writing the record, the decisions, Debian's version order and dpkg's
// words.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zd::update {

enum class Step {
  downloading,   // the daemon fetches and checks the package
  pending,       // checked; the helper is to install it
  installing,    // dpkg -i runs (or ran, when found at start)
  installed,     // the new version waits for its daemon to connect
  rolling_back,  // the kept version goes back
  confirmed,     // ends: the new version connected
  rolled_back,   // ends: the kept version is installed again
  failed,        // ends: nothing was installed, or the way back failed too
};

std::string_view step_name(Step step);
std::optional<Step> step_named(std::string_view name);

// Whether the update has ended (its result is written).
bool ended(Step step);

struct Record {
  Step step = Step::downloading;
  std::string from;     // the version that ran when the update was asked for
  std::string to;       // the package's version (empty while downloading)
  std::string sha256;   // the package's, as checked (lower case)
  std::string package;  // the checked file, relative to the state directory
  std::chrono::seconds confirm{180};  // how long the new daemon has to connect
  std::chrono::seconds waited{0};     // how much of that has passed, over restarts
  // From rolling_back on: what the result says once the kept version is
  // back ("rolled back" or "failed"), and why.
  std::string result;
  std::string reason;
};

std::string encode(const Record& record);
// A record as encode() writes it; nothing for any other text.
std::optional<Record> decode(std::string_view text);

// What the state report shows of an ended update: "ok", "rolled back" or
// "failed", and why.
struct Outcome {
  std::string result;
  std::string reason;
};
std::optional<Outcome> outcome(const Record& record);

// --- at the daemon's start ---------------------------------------------------

enum class AtStart {
  nothing,           // no update, one that ended, or its helper runs
  discard_download,  // the daemon stopped while it downloaded: the update failed
  resume,            // cut short (a kill, a power cut): the helper goes on from its step
};
AtStart at_start(const std::optional<Record>& record, bool helper_runs);

// The record once a download was cut short by the daemon's end.
Record download_cut_short(Record record);

// --- the helper --------------------------------------------------------------

enum class Act {
  check,         // the package's SHA-256 again, and the running version kept
  install,       // dpkg -i the package
  repair,        // dpkg --configure -a after an install that was cut short
  wait,          // for the new daemon to say it connected
  install_kept,  // dpkg -i the kept package
  finish,        // write the result
};
// `found` says that the record was found so at the helper's start (rather
// than written by this run): an install found running was cut short.
Act next_act(const Record& record, bool found);

Record after_check(Record record, const Result<void>& checked);
Record after_install(Record record, const Result<void>& installed);
// `complete`: after the repair, the package system holds the new version
// fully installed.
Record after_repair(Record record, bool complete);
Record after_wait(Record record, bool confirmed, std::chrono::seconds waited);
Record after_install_kept(Record record, const Result<void>& installed);

// --- versions ------------------------------------------------------------------

// Whether `version` is a Debian version ([epoch:]upstream[-revision], the
// upstream part starting with a digit).
bool valid_version(std::string_view version);

// Debian's order of versions (as dpkg --compare-versions): <0, 0 or >0.
int compare_versions(std::string_view a, std::string_view b);

// The upstream part of a Debian version: "0.3.0" of "1:0.3.0-2". A daemon
// says this part as its own version.
std::string_view upstream_version(std::string_view version);

// --- dpkg's words ---------------------------------------------------------------

// The cause dpkg gives for a failure: the indented line under "dpkg: error
// processing …:", or dpkg's first error line, rather than its last line
// (which names the file). At most 500 characters.
std::string dpkg_error(std::string_view output);

}  // namespace zd::update

/*
 * Loads a .env file into the process environment. find_env_file walks up from a start directory to
 * the first regular file named .env; parse_env_file reads its shell-like NAME=value lines, with
 * quotes, escapes, comments and $ substitution, into entries in file order. load_env_file does
 * both from the current directory and sets each entry without replacing a variable that is already
 * set, so the real environment always wins. Parser makes one pass over the text; a malformed line
 * ends the parse, and the entries before it are kept.
 */
#include "main/env_file.hpp"

#include <cstdlib>
#include <system_error>

#include "base/system.hpp"

namespace zd {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t'; }

// Substitution can double a value on every line (A=$A$A): a value past this
// size makes its line malformed instead of exhausting memory.
constexpr std::size_t max_value_size = 1 << 20;

class Parser {
 public:
  Parser(std::string_view text, const EnvLookup& lookup) : s_(text), lookup_(lookup) {}

  std::vector<EnvEntry> run() {
    while (i_ < s_.size()) {
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (s_[i_] == '#') {
        skip_to_line_end();
        next_line();
        continue;
      }
      EnvEntry entry;
      if (!entry_line(entry)) break;  // a malformed line ends the loading
      entries_.push_back(std::move(entry));
    }
    // The entries are moved out, so run is meant to be called once per Parser.
    return std::move(entries_);
  }

 private:
  // A lone \r counts as a line end too, so old-style line breaks split lines.
  bool at_line_end() const { return i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r'; }
  void skip_blanks() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++i_;
  }
  // Consumes \r\n, \n or \r as one line end.
  void next_line() {
    if (i_ < s_.size() && s_[i_] == '\r') ++i_;
    if (i_ < s_.size() && s_[i_] == '\n') ++i_;
  }

  bool entry_line(EnvEntry& entry) {
    // export counts as a keyword only when a blank follows it: exporter=1 and export=1 both define
    // a variable literally named that way.
    if (s_.substr(i_).starts_with("export") && i_ + 6 < s_.size() && blank(s_[i_ + 6])) {
      i_ += 6;
      skip_blanks();
    }
    if (i_ >= s_.size() || !name_start(s_[i_])) return false;
    const std::size_t start = i_;
    while (i_ < s_.size() && (name_char(s_[i_]) || s_[i_] == '.')) ++i_;
    entry.name = std::string(s_.substr(start, i_ - start));
    skip_blanks();
    if (i_ >= s_.size() || s_[i_] != '=') return false;
    ++i_;
    skip_blanks();
    bool ok = false;
    // A single-quoted value is taken literally, with no escapes or substitution. Because the
    // search for the closing quote runs to the end of the text, the value may span lines.
    if (i_ < s_.size() && s_[i_] == '\'') {
      ok = single_quoted(entry.value);
    } else if (i_ < s_.size() && s_[i_] == '"') {
      ok = double_quoted(entry.value);
    } else {
      ok = unquoted(entry.value);
    }
    if (!ok) return false;
    // After a value: blanks, then an optional comment, then the line's end.
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '#') skip_to_line_end();
    if (!at_line_end()) return false;
    next_line();
    return true;
  }

  bool single_quoted(std::string& out) {
    ++i_;
    const auto end = s_.find('\'', i_);
    if (end == std::string_view::npos) return false;
    out = std::string(s_.substr(i_, end - i_));
    i_ = end + 1;
    return true;
  }

  bool double_quoted(std::string& out) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        i_ += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '"': case '\\': case '$': case '\'': out += e; break;
          // An unknown escape keeps its backslash, so "\q" gives \q.
          default:
            out += '\\';
            out += e;
        }
        continue;
      }
      if (c == '$') {
        if (!substitute(out)) return false;
        continue;
      }
      out += c;
      ++i_;
    }
    return false;  // no closing quote
  }

  bool unquoted(std::string& out) {
    while (!at_line_end()) {
      const char c = s_[i_];
      // '#' starts a comment only after a blank: A=a#b keeps a#b, while A=a #b gives a.
      if (c == '#' && !out.empty() && blank(out.back())) break;  // an inline comment
      if (c == '"' || c == '\'') return false;
      if (c == '\\') {
        // A backslash before any other character makes that character literal, so a\$b gives a$b;
        // one at the end of the text or before a newline makes the line malformed.
        if (i_ + 1 >= s_.size() || s_[i_ + 1] == '\n') return false;
        out += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (c == '$') {
        if (!substitute(out)) return false;
        continue;
      }
      out += c;
      ++i_;
    }
    while (!out.empty() && blank(out.back())) out.pop_back();
    return true;
  }

  // At a '$': ${NAME} or $NAME; a '$' before anything else stays as it is.
  bool substitute(std::string& out) {
    ++i_;
    std::string_view name;
    if (i_ < s_.size() && s_[i_] == '{') {
      const auto end = s_.find('}', i_);
      if (end == std::string_view::npos) return false;
      name = s_.substr(i_ + 1, end - i_ - 1);
      // ${...} must hold a well-formed name, or the line is malformed. $NAME instead takes the
      // longest run of name characters, and a lone '$' stays as is, so 5$ gives 5$.
      if (name.empty() || !name_start(name.front())) return false;
      for (char c : name) {
        if (!name_char(c)) return false;
      }
      i_ = end + 1;
    } else {
      const std::size_t start = i_;
      while (i_ < s_.size() && name_char(s_[i_])) ++i_;
      name = s_.substr(start, i_ - start);
      if (name.empty()) {
        out += '$';
        return true;
      }
    }
    const std::string value = value_of(name);
    if (out.size() + value.size() > max_value_size) return false;
    out += value;
    return true;
  }

  std::string value_of(std::string_view name) const {
    // The process environment is consulted first, because load_env_file never replaces a variable
    // that is already set. After that comes the latest earlier entry in the file, and finally
    // empty text.
    if (auto v = lookup_(name)) return *v;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->name == name) return it->value;
    }
    return {};
  }

  std::string_view s_;
  const EnvLookup& lookup_;
  std::size_t i_ = 0;
  std::vector<EnvEntry> entries_;
};

}  // namespace

std::vector<EnvEntry> parse_env_file(std::string_view text, const EnvLookup& lookup) {
  // An editor may start the file with UTF-8's byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parser(text, lookup).run();
}

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start;; dir = dir.parent_path()) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // The walk stops at the root, where a path is its own parent, or at an empty path. A
    // filesystem error counts as no file.
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

void load_env_file() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // With no current directory, no file found or an unreadable file, nothing is loaded and nothing
  // is reported.
  if (ec) return;
  const auto file = find_env_file(cwd);
  if (!file) return;
  const auto text = read_file(*file);
  if (!text) return;
  const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // The 0 passed to setenv keeps existing variables. Within the file, too, the first line for a
  // name is the one that stays set.
  for (const auto& entry : parse_env_file(*text, lookup)) {
    ::setenv(entry.name.c_str(), entry.value.c_str(), 0);
  }
}

}  // namespace zd

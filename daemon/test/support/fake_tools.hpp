#pragma once
// Small fake tools first on PATH. Each records its arguments and then
// prints a canned output, fails with a given code, or does what a snippet
// of shell says.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zd::test {

class FakeTools {
 public:
  using Call = std::vector<std::string>;  // tool name, then its arguments

  FakeTools() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zd-fake-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A tool that prints `out` and `err` and exits with `code`; `snippet` runs
  // before it exits (in the caller's working directory).
  void add(const std::string& name, const std::string& out = "", const std::string& err = "", int code = 0,
           const std::string& snippet = "") {
    write(name + ".out", out);
    write(name + ".err", err);
    const auto script = dir_ / name;
    std::ofstream(script) << "#!/bin/sh\n"
                          << "d='" << dir_.string() << "'\n"
                          << "{ printf '%s\\0' '" << name << "'; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; "
                          << "printf '\\036'; } >> \"$d/calls.log\"\n"
                          << "cat \"$d/" << name << ".out\"\n"
                          << "cat \"$d/" << name << ".err\" >&2\n"
                          << snippet << "\n"
                          << "exit " << code << "\n";
    ::chmod(script.c_str(), 0755);
  }

  std::vector<Call> calls() const {
    std::ifstream in(dir_ / "calls.log", std::ios::binary);
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    std::vector<Call> out;
    std::size_t start = 0;
    while (start < log.size()) {
      const auto end = log.find('\x1e', start);
      const std::string record = log.substr(start, end - start);
      Call call;
      std::size_t at = 0;
      while (at < record.size()) {
        const auto nul = record.find('\0', at);
        call.push_back(record.substr(at, nul - at));
        if (nul == std::string::npos) break;
        at = nul + 1;
      }
      out.push_back(std::move(call));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  void clear_calls() const { std::filesystem::remove(dir_ / "calls.log"); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void write(const std::string& file, const std::string& text) const {
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace zd::test

#pragma once
// The newest lines of a stream, up to a number of bytes in all: the oldest
// go when a new one would pass the bound. Not locked: its owner locks.

#include <cstddef>
#include <deque>
#include <string>

namespace zd {

class LineRing {
 public:
  explicit LineRing(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // A line longer than the whole bound is kept as its last bytes.
  void add(std::string line);

  // The last `count` lines (fewer when fewer are kept), oldest first, joined.
  std::string last(std::size_t count) const;

  std::size_t lines() const { return lines_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t capacity_;
  std::size_t bytes_ = 0;
  std::deque<std::string> lines_;
};

}  // namespace zd

/*
 * Keeps the newest lines within a byte bound by dropping the oldest from the front, and joins the
 * last few on request.
 */
#include "base/line_ring.hpp"

#include <algorithm>

namespace zd {

void LineRing::add(std::string line) {
  // Keeps the tail: with a capacity of 10, a 14-byte line loses its first 4 bytes.
  if (line.size() > capacity_) line.erase(0, line.size() - capacity_);
  // A line of exactly the capacity empties the ring first.
  while (!lines_.empty() && bytes_ + line.size() > capacity_) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
}

std::string LineRing::last(std::size_t count) const {
  count = std::min(count, lines_.size());
  std::size_t size = 0;
  for (auto it = lines_.end() - static_cast<std::ptrdiff_t>(count); it != lines_.end(); ++it) size += it->size();
  std::string out;
  out.reserve(size);
  for (auto it = lines_.end() - static_cast<std::ptrdiff_t>(count); it != lines_.end(); ++it) out += *it;
  return out;
}

}  // namespace zd

#include "base/line_ring.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zd {
namespace {

TEST(LineRing, KeepsTheNewestLinesWithinItsBytes) {
  LineRing ring(10);
  EXPECT_EQ(ring.last(5), "");
  ring.add("aaa\n");
  ring.add("bbb\n");
  EXPECT_EQ(ring.last(1), "bbb\n");
  EXPECT_EQ(ring.last(9), "aaa\nbbb\n");
  ring.add("cc\n");  // 11 bytes: the oldest goes
  EXPECT_EQ(ring.lines(), 2u);
  EXPECT_EQ(ring.bytes(), 7u);
  EXPECT_EQ(ring.last(2), "bbb\ncc\n");
  EXPECT_EQ(ring.last(0), "");
}

TEST(LineRing, ALineLongerThanTheBoundKeepsItsEnd) {
  LineRing ring(4);
  ring.add("ab\n");
  ring.add("123456\n");
  EXPECT_EQ(ring.lines(), 1u);
  EXPECT_EQ(ring.last(3), "456\n");
}

}  // namespace
}  // namespace zd

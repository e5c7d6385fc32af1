/*
 * Checks that scattered buffers can be viewed as one run of bytes, shortened or reduced to a bare
 * length, and that malformed vectors are refused when the view is built.
 */
#include "io_view.h"

#include <limits.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarvelix {
namespace {

TEST(CallBytes, OneBufferOrAVector) {
  char a[] = "abc", b[] = "", c[] = "defgh";
  iovec parts[] = {{a, 3}, {b, 0}, {c, 5}};
  const IoView vector = *IoView::vector(parts, 3);
  EXPECT_EQ(vector.size(), 8u);
  std::vector<uint8_t> scratch;
  const auto all = vector.contiguous(scratch);
  EXPECT_EQ(std::string(all.begin(), all.end()), "abcdefgh");
  // The limit of 4 crosses buffers: three bytes from a, none from b and one from c.
  const auto head = vector.contiguous(scratch, 4);
  EXPECT_EQ(std::string(head.begin(), head.end()), "abcd");

  std::vector<iovec> storage;
  // Five bytes are 3 + 0 + 2, so the empty buffer still counts as an entry and the last one is cut
  // from 5 to 2.
  const IoView first_five = vector.prefix(5, storage);
  EXPECT_EQ(first_five.size(), 5u);
  EXPECT_EQ(first_five.count(), 3);
  EXPECT_EQ(first_five.iov()[2].iov_len, 2u);
  EXPECT_EQ(vector.prefix(100, storage).size(), 8u);

  const IoView single = IoView::buffer(a, 3);
  EXPECT_EQ(single.contiguous(scratch).data(), reinterpret_cast<const uint8_t*>(a))
      << "one buffer is used in place";
  const IoView copied = single;
  EXPECT_EQ(copied.iov()->iov_base, a);
  EXPECT_EQ(single.prefix(2, storage).iov()->iov_len, 2u);

  const IoView sendfile_bytes = IoView::length_only(4096);
  EXPECT_FALSE(sendfile_bytes.has_bytes());
  EXPECT_EQ(sendfile_bytes.size(), 4096u);
  EXPECT_TRUE(sendfile_bytes.contiguous(scratch).empty());

  // What the kernel refuses before reading: such calls are passed on as they are.
  iovec huge[] = {{a, SIZE_MAX / 2}, {c, SIZE_MAX / 2}};
  EXPECT_FALSE(IoView::vector(parts, -1));
  EXPECT_FALSE(IoView::vector(parts, IOV_MAX + 1));
  EXPECT_FALSE(IoView::vector(nullptr, 1));
  // Each length fits ssize_t by itself, but their sum, SIZE_MAX - 1, does not.
  EXPECT_FALSE(IoView::vector(huge, 2));
  EXPECT_EQ(IoView::vector(nullptr, 0)->size(), 0u);
}

}  // namespace
}  // namespace quarvelix

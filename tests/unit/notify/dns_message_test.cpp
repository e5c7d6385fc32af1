// The DNS query reader against well-formed and hostile messages, and the answer made from a
// query.
#include "dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvelix::notify {
namespace {

using Bytes = std::vector<uint8_t>;

// A query of one question for `labels` (type A, class IN), id 0x1234, recursion desired.
Bytes query(const std::vector<std::string>& labels) {
  // Id at offset 0, flags at 2, question count at 4, then three zero counts: the name starts at
  // offset 12. The cases below patch these offsets.
  Bytes message = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string& label : labels) {
    // The size goes in unchecked, so a label of 64 bytes gets the length byte 0x40, which the
    // reader must refuse.
    message.push_back(static_cast<uint8_t>(label.size()));
    message.insert(message.end(), label.begin(), label.end());
  }
  // The first zero is the empty root label that ends the name; type 1 and class 1 follow in two
  // bytes each.
  message.insert(message.end(), {0, 0, 1, 0, 1});
  return message;
}

TEST(DnsQuery, ReadsTheFirstQuestionAndRefusesWhatIsNotAPlainQuery) {
  const Bytes plain = query({"api", "example", "test"});
  Bytes response = plain;
  // The top bit of the flags marks a response.
  response[2] |= 0x80;
  Bytes no_question = plain;
  no_question[5] = 0;
  Bytes pointer = plain;
  // A length byte with its two top bits set is a compression pointer. It takes the place of the 3
  // before "api".
  pointer[12] = 0xC0;
  const Bytes long_label = query({std::string(64, 'a')});
  // Each label is within the limit of 63, but four length bytes and 252 bytes of text make 256
  // even before the final zero, past the 255 that DNS allows.
  const Bytes long_name = query(
      {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd')});
  // Holds the header, the 3 and "api", and ends where the next length byte should be.
  const Bytes cut_in_name(plain.begin(), plain.begin() + 16);
  struct Case {
    const char* what;
    Bytes message;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"a query", plain, "api.example.test"},
      {"the root", query({}), ""},
      {"a response", response, std::nullopt},
      {"no question", no_question, std::nullopt},
      {"a compression pointer", pointer, std::nullopt},
      {"a label of 64 bytes", long_label, std::nullopt},
      {"a name of 256 bytes", long_name, std::nullopt},
      {"cut inside the name", cut_in_name, std::nullopt},
      {"cut before the type", Bytes(plain.begin(), plain.end() - 3), std::nullopt},
      {"a header only", Bytes(plain.begin(), plain.begin() + 12), std::nullopt},
      {"less than a header", Bytes(plain.begin(), plain.begin() + 11), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<DnsQuestion> question = read_dns_query(c.message);
    // Asserted first, so that c.name is dereferenced below only when it holds a value.
    ASSERT_EQ(question.has_value(), c.name.has_value());
    if (!question) continue;
    EXPECT_EQ(question->name, *c.name);
    EXPECT_EQ(question->id, 0x1234);
    // These queries end with their question, so the offset just past it is the message size.
    EXPECT_EQ(question->question_end, c.message.size());
  }
}

TEST(DnsQuery, FailureAnswerKeepsIdAndQuestionAndDropsTheRest) {
  Bytes message = query({"gone", "test"});
  // Offset 11 is the low byte of the additional count, which must be back at 0 in the answer.
  message[11] = 1;  // an additional record (EDNS), which the answer leaves out
  message.insert(message.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  const std::optional<DnsQuestion> question = read_dns_query(message);
  ASSERT_TRUE(question);
  for (uint8_t code : {kNoSuchName, kServerFailure}) {
    const Bytes answer = failure_answer(message, *question, code);
    ASSERT_EQ(answer.size(), question->question_end);
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[1], 0x34);
    EXPECT_EQ(answer[2], 0x81);  // a response, recursion desired as asked
    // The low four bits carry the response code; 0x80 beside them says that recursion is
    // available.
    EXPECT_EQ(answer[3], 0x80 | code);
    EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 12), Bytes({0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(answer.begin() + 12, answer.end()),
              Bytes(message.begin() + 12, message.begin() + question->question_end));
    EXPECT_FALSE(read_dns_query(answer));  // an answer is no query
  }
}

TEST(DnsQuery, TcpFramesCarryTheirLength) {
  const Bytes message = query({"a"});
  const Bytes framed = tcp_framed(message);
  ASSERT_EQ(framed.size(), message.size() + 2);
  const auto unframed = tcp_unframed(framed);
  ASSERT_TRUE(unframed);
  EXPECT_EQ(Bytes(unframed->begin(), unframed->end()), message);
  // One byte short of what the two length bytes promise; the next input cannot even hold a length.
  EXPECT_FALSE(tcp_unframed(Bytes(framed.begin(), framed.end() - 1)));
  EXPECT_FALSE(tcp_unframed(Bytes{0}));
}

}  // namespace
}  // namespace quarvelix::notify

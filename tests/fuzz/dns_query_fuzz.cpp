// libFuzzer target: the DNS query reader, which reads a program's query bytes, must never
// read outside them, and the answer made from what it found must be a message it refuses
// as a query and no longer than the query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> message(data, size);
  const auto question = quarvelix::notify::read_dns_query(message);
  if (!question) return 0;
  if (question->question_end > size || question->name.size() > 255) std::abort();
  const auto answer =
      quarvelix::notify::failure_answer(message, *question, quarvelix::notify::kNoSuchName);
  if (answer.size() != question->question_end || quarvelix::notify::read_dns_query(answer)) {
    std::abort();
  }
  const auto framed = quarvelix::notify::tcp_framed(answer);
  if (!quarvelix::notify::tcp_unframed(framed)) std::abort();
  return 0;
}

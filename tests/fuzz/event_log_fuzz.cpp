// libFuzzer target: the decision-log reader takes any bytes without crashing, and every
// event it returns encodes to a line that decodes back to the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& event : quarvelix::decode_event_file(bytes)) {
    const auto again = quarvelix::decode_event(quarvelix::encode_event(event));
    if (!again || !(*again == event)) std::abort();
  }
  // The same bytes as one uncompressed line.
  if (const auto event = quarvelix::decode_event(bytes)) {
    const auto again = quarvelix::decode_event(quarvelix::encode_event(*event));
    if (!again || !(*again == *event)) std::abort();
  }
  return 0;
}

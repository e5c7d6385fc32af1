// libFuzzer target: the ClientHello reader must never read outside its buffer and any
// name it returns must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto name = quarvelix::client_hello_server_name({data, size});
  if (name) {
    const auto* begin = reinterpret_cast<const uint8_t*>(name->data());
    if (begin < data || begin + name->size() > data + size) std::abort();
  }
  return 0;
}

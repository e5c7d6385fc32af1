// Types and process-wide accessors shared by the core's modules.
#pragma once

#include <cstdint>

#include "shm_contract.h"

namespace quarvelix {

// The per-call copy of a validated QuarvelixConfig: every field but the magic and the
// reserved areas, same names and meanings. A plain value; target resolution may
// overwrite its target fields and scale or clear its fault fields for one call.
struct Config {
#define QX_DECLARE_U64(name, bound) uint64_t name = 0;
  QX_CONFIG_U64_FIELDS(QX_DECLARE_U64)
#undef QX_DECLARE_U64
#define QX_DECLARE_BYTES(name, width) uint8_t name[width] = {};
  QX_CONFIG_BYTE_FIELDS(QX_DECLARE_BYTES)
#undef QX_DECLARE_BYTES

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace quarvelix

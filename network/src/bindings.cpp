// The binding table, as the library and a forked child of it see and change it.
#include "bindings.h"

#include <atomic>

#include <quarvelix/quarvelix.h>

#include "base/descriptor_slots.h"
#include "base/fork_generation.h"
#include "base/thread_id.h"
#include "shm_runtime.h"

namespace quarvelix {

namespace {

bool descriptor_in_table(int fd) {
  return fd >= 0 && static_cast<uint32_t>(fd) < QUARVELIX_MAX_DESCRIPTORS;
}

// One 8-byte access each, so a copied entry is never torn.
uint64_t load_entry_whole(const uint8_t* entry) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(entry), __ATOMIC_RELAXED);
}
void store_entry_whole(uint8_t* entry, uint64_t value) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(entry), value, __ATOMIC_RELAXED);
}


// A forked child shares the region, and with it the binding table, with its parent,
// whose descriptors have the same numbers: the child's own binding changes go here
// instead, and are looked at first. An entry is 0 while the child never changed the
// binding, else the slot + 1, or kChildUnbound: every entry from the thread-slot count on
// means unbound, so none wraps to "never changed". Lock-free, so a grandchild keeps its
// parent's changes as they were; made on first use and never destroyed.
using ChildBindings = DescriptorSlots<std::atomic<uint64_t>>;
std::atomic<ChildBindings*> CHILD_BINDINGS{nullptr};
constexpr uint64_t kChildUnbound = UINT64_MAX;

ChildBindings& child_bindings() {
  ChildBindings* made = CHILD_BINDINGS.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  auto* fresh = new ChildBindings();
  if (CHILD_BINDINGS.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made it first
  return *made;
}

// The binding entry of fd as this process sees it.
[[gnu::hot]]
uint64_t binding_of(uint8_t* region, int fd) {
  if (forked_child()) {
    if (const auto* own = child_bindings().find(fd, false)) {
      const uint64_t value = own->load(std::memory_order_acquire);
      if (value == kChildUnbound) return QUARVELIX_BINDING_UNBOUND;
      if (value != 0) return value - 1;
    }
  }
  return load_u64(binding_entry(region, static_cast<uint32_t>(fd)));
}

void set_binding(uint8_t* region, int fd, uint64_t entry) {
  if (forked_child()) {
    if (auto* own = child_bindings().find(fd, true)) {
      const uint64_t value = entry < QUARVELIX_THREAD_SLOTS ? entry + 1 : kChildUnbound;
      own->store(value, std::memory_order_release);
    }
    return;
  }
  if (entry < QUARVELIX_THREAD_SLOTS) {
    store_binding_entry(binding_entry(region, static_cast<uint32_t>(fd)),
                        static_cast<uint32_t>(entry), 0);
  } else {
    store_entry_whole(binding_entry(region, static_cast<uint32_t>(fd)), entry);
  }
}

}  // namespace

void bind_fd_to_current_thread(int fd) {
  if (fd < 0) return;
  const uint32_t tid = current_tid();
  if (!descriptor_in_table(fd)) return;
  uint8_t* region = shm_region();
  if (region == nullptr) return;
  set_binding(region, fd, slot_of(tid));
}

namespace {

// Unbinds fd: in a forked child its own entry only, else the shared entry and the
// descriptor record.
void unbind(int fd) {
  if (!forked_child()) {
    clear_rule_for_fd(fd);
    return;
  }
  if (!descriptor_in_table(fd)) return;
  if (uint8_t* region = shm_region()) set_binding(region, fd, QUARVELIX_BINDING_UNBOUND);
}

}  // namespace

void RegionBindings::forget(int fd, LifeEnd how) noexcept {
  if (how == LifeEnd::NewSocket) {
    bind_fd_to_current_thread(fd);
  } else {
    unbind(fd);
  }
}

void RegionBindings::clone(int from, int to) noexcept {
  if (!descriptor_in_table(from) || !descriptor_in_table(to)) return;
  uint8_t* region = shm_region();
  if (region == nullptr) return;
  if (forked_child()) {
    set_binding(region, to, binding_of(region, from));
  } else {
    const uint64_t entry = load_entry_whole(binding_entry(region, static_cast<uint32_t>(from)));
    store_entry_whole(binding_entry(region, static_cast<uint32_t>(to)), entry);
  }
}

void RegionBindings::forget_range(unsigned first, unsigned last) noexcept {
  for (unsigned n = first; n <= last; ++n) {
    if (fd_bound(static_cast<int>(n))) unbind(static_cast<int>(n));
    if (n == last) break;  // last may be the largest unsigned
  }
}

bool fd_bound(int fd) { return bound_slot(fd).has_value(); }

[[gnu::hot]]
std::optional<uint32_t> bound_slot(int fd) {
  if (!descriptor_in_table(fd)) return std::nullopt;
  uint8_t* region = shm_region();
  if (region == nullptr) return std::nullopt;
  const uint64_t entry = binding_of(region, fd);
  if (entry >= QUARVELIX_THREAD_SLOTS) return std::nullopt;
  return static_cast<uint32_t>(entry);
}

}  // namespace quarvelix

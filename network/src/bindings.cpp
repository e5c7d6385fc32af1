// The binding table, as the library and a forked child of it see and change it.
#include "bindings.h"

#include <quarvelix/quarvelix.h>

#include <atomic>
#include <optional>

#include "base/descriptor_slots.h"
#include "base/fork_generation.h"
#include "base/thread_id.h"
#include "process_entries.h"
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

// Where this process keeps its bindings. The shared table holds one process's
// descriptors: the binding owner the run recorded, or every process of a run whose
// controller recorded none (as before the owner existed). A forked child of a process that
// used the shared table inherits its descriptors, so it reads the parent's entries under
// its own changes; any other process keeps a table of its own, so that another process's
// descriptors with the same numbers never take its thread policies.
enum class BindingTable : uint8_t { kUndecided, kShared, kOverlay, kPrivate };
// Decided at the first use with a region (the owner is written before the program
// starts) and again in a child of fork (renew_bindings_after_fork); read by every call.
std::atomic<BindingTable> BINDING_TABLE{BindingTable::kUndecided};

BindingTable decide_table(const uint8_t* region) {
  const uint32_t owner = load_word(region + QUARVELIX_BINDING_OWNER_OFFSET);
  BindingTable table;
  if (forked_child()) {
    table = owner == 0 ? BindingTable::kOverlay : BindingTable::kPrivate;
  } else {
    table =
        owner == 0 || owner == own_process_id() ? BindingTable::kShared : BindingTable::kPrivate;
  }
  BINDING_TABLE.store(table, std::memory_order_relaxed);
  return table;
}

[[gnu::hot]] inline BindingTable binding_table(const uint8_t* region) {
  const BindingTable table = BINDING_TABLE.load(std::memory_order_relaxed);
  return table != BindingTable::kUndecided ? table : decide_table(region);
}

// The binding entry of fd as this process sees it.
[[gnu::hot]]
uint64_t binding_of(uint8_t* region, int fd) {
  const BindingTable table = binding_table(region);
  if (table != BindingTable::kShared) {
    if (const auto* own = child_bindings().find(fd, false)) {
      const uint64_t value = own->load(std::memory_order_acquire);
      if (value == kChildUnbound) return QUARVELIX_BINDING_UNBOUND;
      if (value != 0) return value - 1;
    }
    if (table == BindingTable::kPrivate) return QUARVELIX_BINDING_UNBOUND;
  }
  return load_u64(binding_entry(region, static_cast<uint32_t>(fd)));
}

// The descriptors bound in a table of this process's own are counted in its process entry,
// so that a controller can tell them per process (the shared table it counts itself). The
// entry is claimed at the first count, when the region has a process table; a process
// without one counts nothing. Only the count changes: the library reads no policy of an
// entry it claimed, until a controller writes one.
std::atomic<bool> ENTRY_CLAIM_TRIED{false};

void count_own_binding(uint8_t* region, int32_t change) {
  if (!has_extension_area(region)) return;
  std::optional<uint32_t> index = own_process_entry();
  if (!index && !ENTRY_CLAIM_TRIED.exchange(true, std::memory_order_relaxed)) {
    const ProcessIdentity me{own_process_id(),
                             start_time_of(own_process_id(), own_process_id()).value_or(0)};
    if (me.start_time != 0) {
      index = claim_process_entry(region, me,
                                  [](const ProcessIdentity& p) { return process_alive(p); });
    }
  }
  if (!index) return;
  // The count's lower word only: a count of descriptors never needs the upper one.
  auto* count = reinterpret_cast<uint32_t*>(process_entry(region, *index) +
                                            QUARVELIX_PROCESS_BOUND_DESCRIPTORS);
  const uint32_t now = __atomic_load_n(count, __ATOMIC_RELAXED);
  if (change < 0 && now == 0) return;
  __atomic_fetch_add(count, static_cast<uint32_t>(change), __ATOMIC_RELAXED);
}

void set_binding(uint8_t* region, int fd, uint64_t entry) {
  if (binding_table(region) != BindingTable::kShared) {
    if (auto* own = child_bindings().find(fd, true)) {
      const uint64_t value = entry < QUARVELIX_THREAD_SLOTS ? entry + 1 : kChildUnbound;
      const uint64_t before = own->exchange(value, std::memory_order_acq_rel);
      const bool was_bound = before != 0 && before != kChildUnbound;
      const bool is_bound = value != kChildUnbound;
      if (was_bound != is_bound) count_own_binding(region, is_bound ? 1 : -1);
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
  uint8_t* region = shm_region();
  if (region == nullptr) return;
  if (binding_table(region) == BindingTable::kShared) {
    clear_rule_for_fd(fd);
    return;
  }
  if (!descriptor_in_table(fd)) return;
  set_binding(region, fd, QUARVELIX_BINDING_UNBOUND);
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
  if (binding_table(region) != BindingTable::kShared) {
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

void renew_bindings_after_fork() {
  ENTRY_CLAIM_TRIED.store(false, std::memory_order_relaxed);
  const BindingTable parent = BINDING_TABLE.load(std::memory_order_relaxed);
  BindingTable child = BindingTable::kUndecided;
  if (parent == BindingTable::kShared || parent == BindingTable::kOverlay)
    child = BindingTable::kOverlay;
  if (parent == BindingTable::kPrivate) child = BindingTable::kPrivate;
  BINDING_TABLE.store(child, std::memory_order_relaxed);
}

}  // namespace quarvelix

// The descriptor table: what the library knows of a descriptor number hangs from its
// parts, and a number's life changes only through the table's forget, clone and
// forget_range, as the kernel's own table changes. A lifecycle hook makes one call here;
// a new piece of per-descriptor state joins by being a part, never by a step of a hook.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quarvelix {

// How a number's previous life came to an end, which decides what of it a part forgets.
enum class LifeEnd : uint8_t {
  // close, fclose, close_range and closefrom: nothing of it survives.
  Closed,
  // socket() gave out the number, whose close may have escaped the library (a vfork
  // child's, a raw system call's): what the number meant goes, but the TLS objects tied
  // to it stay (only SSL_free or a close unties them), and the calling thread owns the new
  // socket.
  NewSocket,
};

// One keeper of per-descriptor state. Only the descriptor table calls these, and only
// with numbers of 0 or more.
class DescriptorState {
 public:
  // The number's previous life ended.
  virtual void forget(int fd, LifeEnd how) noexcept = 0;
  // `to` names the open file `from` names (accept, dup, dup2, dup3; from != to): by
  // default it starts afresh, as closed, sharing nothing with `from`.
  virtual void clone(int from, int to) noexcept { forget(to, LifeEnd::Closed); }
  // Every number of first..last (inclusive; last is within the open-file limit) was
  // closed at once: by default each, as closed.
  virtual void forget_range(unsigned first, unsigned last) noexcept;

 protected:
  constexpr DescriptorState() = default;
  ~DescriptorState() = default;  // never destroyed through this type
};

// The parts, by slot: operations reach them in slot order. A part attaches itself before
// anything uses it (so it has no state to miss), and a part not made yet has none to
// forget. Lock-free; constant-initialised.
class DescriptorTable {
 public:
  static constexpr size_t kSlots = 8;

  constexpr DescriptorTable() = default;
  // A table whose part `always` sits in `slot` from the start: a part that needs no making.
  constexpr DescriptorTable(size_t slot, DescriptorState& always)
      : DescriptorTable(slot, &always, std::make_index_sequence<kSlots>()) {}
  DescriptorTable(const DescriptorTable&) = delete;
  DescriptorTable& operator=(const DescriptorTable&) = delete;

  void attach(size_t slot, DescriptorState& part) noexcept;
  // The part in `slot` is dropped (the child of a fork renews it): its state goes with it.
  void detach(size_t slot) noexcept;

  // fd's life ended: every part forgets it as `how` says. Nothing for a negative number.
  void forget(int fd, LifeEnd how = LifeEnd::Closed) noexcept;
  // `to` now names what `from` names: every part clones from one to the other. Nothing
  // for a negative target or a number cloned onto itself.
  void clone(int from, int to) noexcept;
  // Every number of first..last (inclusive) that can be open, however wide the range:
  // numbers from the open-file limit on are never open, and are not visited.
  void forget_range(unsigned first, unsigned last) noexcept;

 private:
  template <size_t... I>
  constexpr DescriptorTable(size_t slot, DescriptorState* part, std::index_sequence<I...>)
      : parts_{(I == slot ? part : nullptr)...} {}

  template <typename Visit>
  void each_part(Visit visit) noexcept {
    for (std::atomic<DescriptorState*>& slot : parts_) {
      if (DescriptorState* part = slot.load(std::memory_order_acquire)) visit(*part);
    }
  }

  std::array<std::atomic<DescriptorState*>, kSlots> parts_{};
};

}  // namespace quarvelix

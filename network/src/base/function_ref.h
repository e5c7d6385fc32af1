// A borrowed callable, for the lifetime of one call: cheaper than std::function and never
// allocating.
#pragma once

#include <type_traits>
#include <utility>

namespace quarvelix {

template <typename R>
class FunctionRef {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design, like a function reference
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* target) -> R { return (*static_cast<std::remove_reference_t<F>*>(target))(); }) {}
  R operator()() const { return call_(target_); }

 private:
  void* target_;
  R (*call_)(void*);
};

// The same for a callable that takes arguments: FunctionRef<ssize_t(const IoView&)>.
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design, like a function reference
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* target, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(target))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }

 private:
  void* target_;
  R (*call_)(void*, Args...);
};

}  // namespace quarvelix

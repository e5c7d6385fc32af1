// Carrying a directive out.
#include "directive.h"

#include <errno.h>

namespace quarvelix {
namespace {

// Turns a directive into what the hook does next: an unhandled result lets it go on, a handled one
// carries the value to return, with errno already set. The two apply functions share this template
// because both families' directives have the same shape.
template <typename D>
DirectiveResult carry_out(const D& directive, const TimeSource& time) {
  switch (directive.kind) {
    case D::Kind::Proceed:
    case D::Kind::Discard:
      break;
    case D::Kind::Delay:
      if (!time.sleep(directive.delay_ns)) {
        set_errno_value(EINTR);
        return {true, -1};
      }
      break;
    case D::Kind::Fail:
      // A plain fail has a delay of 0 and skips the sleep. When a signal cuts the sleep short,
      // EINTR replaces the directive's own error.
      if (directive.delay_ns != 0 && !time.sleep(directive.delay_ns)) {
        set_errno_value(EINTR);
        return {true, -1};
      }
      set_errno_value(directive.error);
      return {true, directive.value};
  }
  return {};
}

}  // namespace

DirectiveResult apply_connect_directive(const ConnectDirective& directive,
                                        const TimeSource& time) noexcept {
  return carry_out(directive, time);
}

DirectiveResult apply_stream_directive(const StreamDirective& directive,
                                       const TimeSource& time) noexcept {
  return carry_out(directive, time);
}

void set_errno_value(int32_t value) noexcept { errno = value; }

}  // namespace quarvelix

// Programming errors of the bitmap package: a caller broke an operation's
// contract (a reversed range, an exhausted iterator, an unknown container
// kind). They stop the process with a fixed message; nothing input can cause
// ends here.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::roaring {

// korvand::fatal (pkg/errors) with a formatted message.
template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  korvand::fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvand::roaring

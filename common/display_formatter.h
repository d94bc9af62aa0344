// `KELVARIN_DISPLAY_FORMATTER(T)` makes a type that renders itself with `std::string display()
// const` printable with fmt ("{}" only, no format options).
//
// It is written against fmt/core.h alone: error and value headers, which nearly every file
// includes, use it, and fmt/format.h costs every such file noticeably more to compile.
#pragma once

#include <fmt/core.h>

#include <string>

#define KELVARIN_DISPLAY_FORMATTER(T)                                            \
  template <>                                                                    \
  struct fmt::formatter<T> {                                                     \
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); } \
    template <typename Ctx>                                                      \
    auto format(const T& v, Ctx& ctx) const {                                    \
      auto out = ctx.out();                                                      \
      for (char c : v.display()) *out++ = c;                                     \
      return out;                                                                \
    }                                                                            \
  }

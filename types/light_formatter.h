// A fmt formatter for types that render themselves with `std::string display() const`, written
// against fmt/core.h alone so that the value headers, which nearly every file includes, stay light.
// It takes no format options: "{}" only.
#pragma once

#include <fmt/core.h>

#include <string>

#define KELVARIN_LIGHT_FORMATTER(T)                                              \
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

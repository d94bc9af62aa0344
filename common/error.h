// Conventions shared by every subsystem's error type.
//
// Errors are values: each subsystem defines one error type with a `Kind` enumerator and a payload,
// and a `display()` that gives its human-readable text. Functions return
// `std::expected<T, XError>`. `KELVARIN_DISPLAY_FORMATTER(X)` makes such a type printable with fmt,
// and `KV_FATAL` aborts on a broken invariant only, never on bad input.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <string>
#include <string_view>

#include "common/display_formatter.h"

namespace kelvarin::common {

// Writes "FATAL: {where}: {text}" as one line on standard error and aborts.
[[noreturn]] void fatal(std::string_view where, std::string_view text);

// Shorthand for functions that either succeed without a value or fail with E.
template <typename E>
using Status = std::expected<void, E>;

}  // namespace kelvarin::common

#define KV_FATAL_STR2(x) #x
#define KV_FATAL_STR(x) KV_FATAL_STR2(x)
#define KV_FATAL(text) ::kelvarin::common::fatal(__FILE__ ":" KV_FATAL_STR(__LINE__), (text))

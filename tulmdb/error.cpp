/*
 * Turns failures into text and small integer codes, and keeps the fail-stop state. One table
 * indexed by kind supplies the name, display prefix and code, so both text forms and both
 * directions of the code mapping agree. A code carries no payload, so an error rebuilt from one
 * loses its original text.
 */
#include "tulmdb/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "tulmdb/config.h"

namespace kelvarin::tulmdb {

IoError IoError::from_errno(int err, std::string_view what) {
  Kind kind = Kind::Other;
  if (err == ENOENT) kind = Kind::NotFound;
  if (err == EEXIST) kind = Kind::AlreadyExists;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* sys = strerror_r(err, buf, sizeof buf);
  // Formatting copies the system text, so nothing points into buf after the return. ENOENT with
  // `what` "a" gives "a: No such file or directory (os error 2)".
  std::string text = what.empty() ? fmt::format("{} (os error {})", sys, err)
                                  : fmt::format("{}: {} (os error {})", what, sys, err);
  return IoError{kind, err, std::move(text)};
}

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;  // display text before the payload
  int32_t code;             // 0: none
};

// Rows must follow the order of TulmError::Kind: info() indexes by the enum value, and from_code()
// casts a row index back to a kind. No row holds -11, so that code becomes Unknown with the text
// "code -11".
constexpr KindInfo kKinds[] = {
    {"Memory", "memory error: ", -1},
    {"InvalidArgs", "invalid arguments: ", -2},
    {"NotFound", "not found", -3},
    {"Io", "io error: ", -4},
    {"Corruption", "corruption: ", -5},
    {"Exists", "already exists: ", -6},
    {"Conflict", "transaction conflict: ", -7},
    {"TooLarge", "too large: ", -8},
    {"MemoryLimit", "memory limit reached: ", -9},
    {"InvalidDb", "invalid database: ", -10},
    {"Locked", "locked: ", -12},
    {"ReadOnly", "read-only: ", -13},
    {"Busy", "busy: ", -14},
    {"Poisoned", "poisoned (fail-stop after durability failure): ", -15},
    {"Unknown", "unknown error: ", 0},
};

const KindInfo& info(TulmError::Kind k) { return kKinds[static_cast<size_t>(k)]; }

}  // namespace

std::string_view TulmError::kind_name(Kind k) { return info(k).name; }

const std::string& TulmError::no_text() {
  // Static, because text() hands out a reference that must outlive the call.
  static const std::string empty;
  return empty;
}

const IoError& TulmError::no_io() {
  static const IoError none;
  return none;
}

std::optional<int32_t> TulmError::code() const {
  int32_t c = info(kind_).code;
  if (c == 0) return std::nullopt;
  return c;
}

TulmError TulmError::from_code(int32_t code) {
  if (code == -3) return not_found();
  // text() reads an Io error's text from its IoError, which the constructor used in the loop would
  // not fill.
  if (code == -4) return io(IoError::other("io error"));
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i].code != 0 && kKinds[i].code == code) {
      return TulmError(static_cast<Kind>(i), std::string());
    }
  }
  return unknown(fmt::format("code {}", code));
}

std::string TulmError::display() const {
  if (kind_ == Kind::NotFound) return std::string(info(kind_).prefix);
  std::string out(info(kind_).prefix);
  out += text();
  return out;
}

std::string TulmError::debug() const {
  if (kind_ == Kind::NotFound) return std::string(info(kind_).name);
  return fmt::format("{}({})", info(kind_).name, common::debug_quote(text()));
}

void Poison::set(std::string message) {
  // The lock is taken before the flag flips, so a checker that sees the flag waits for the message
  // instead of copying an empty one.
  std::lock_guard lock(mu_);
  if (poisoned_.exchange(true)) return;  // the first reason stays
  message_ = std::move(message);
}

Status Poison::check() const {
  // A healthy database returns here without locking. Nothing resets the flag, so later checks all
  // report the first reason.
  if (!poisoned_.load()) return {};
  std::lock_guard lock(mu_);
  return fail(TulmError::poisoned(message_));
}

}  // namespace kelvarin::tulmdb

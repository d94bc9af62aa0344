// The engine's one error type and the fail-stop poison cell.
//
// Every fallible engine operation returns `Result<T>` (or `Status`). A `TulmError` has a kind, a
// payload (text, or an I/O error for the Io kind) and a fixed display text per kind. Kinds also map
// to small negative codes that the group-commit path passes between threads.
//
// `Poison` is set once, by the first durability failure (a failed log sync, a failed background
// flush, a failed MANIFEST write). From then on write paths refuse with Poisoned carrying that
// first reason, while reads go on. Only reopening the database clears it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvarin::tulmdb {

// An operating-system I/O failure: a coarse kind for callers that branch on it, the errno when
// there is one (0 otherwise) and the error's own text.
struct IoError {
  enum class Kind : uint8_t { NotFound, UnexpectedEof, AlreadyExists, Other };
  Kind kind = Kind::Other;
  int os_errno = 0;
  std::string text;

  // From an errno value; `what` (a path or an operation) is put in front of the system's text.
  static IoError from_errno(int err, std::string_view what = {});
  static IoError other(std::string text) { return IoError{Kind::Other, 0, std::move(text)}; }
  static IoError unexpected_eof(std::string text) {
    return IoError{Kind::UnexpectedEof, 0, std::move(text)};
  }
};

class TulmError {
 public:
  // The order is the kind number (0 to 14).
  enum class Kind : uint8_t {
    Memory,
    InvalidArgs,
    NotFound,
    Io,
    Corruption,
    Exists,
    Conflict,
    TooLarge,
    MemoryLimit,
    InvalidDb,
    Locked,
    ReadOnly,
    Busy,
    Poisoned,
    Unknown,
  };

  TulmError(Kind kind, std::string text) : kind_(kind) {
    if (!text.empty()) payload_ = std::make_shared<const Payload>(Payload{std::move(text), {}});
  }
  explicit TulmError(IoError io)
      : kind_(Kind::Io), payload_(std::make_shared<const Payload>(Payload{{}, std::move(io)})) {}

  static TulmError memory(std::string t) { return {Kind::Memory, std::move(t)}; }
  static TulmError invalid_args(std::string t) { return {Kind::InvalidArgs, std::move(t)}; }
  static TulmError not_found() { return {Kind::NotFound, {}}; }
  static TulmError io(IoError e) { return TulmError(std::move(e)); }
  static TulmError io_errno(int err, std::string_view what = {}) {
    return TulmError(IoError::from_errno(err, what));
  }
  static TulmError corruption(std::string t) { return {Kind::Corruption, std::move(t)}; }
  static TulmError exists(std::string t) { return {Kind::Exists, std::move(t)}; }
  static TulmError conflict(std::string t) { return {Kind::Conflict, std::move(t)}; }
  static TulmError too_large(std::string t) { return {Kind::TooLarge, std::move(t)}; }
  static TulmError memory_limit(std::string t) { return {Kind::MemoryLimit, std::move(t)}; }
  static TulmError invalid_db(std::string t) { return {Kind::InvalidDb, std::move(t)}; }
  static TulmError locked(std::string t) { return {Kind::Locked, std::move(t)}; }
  static TulmError read_only(std::string t) { return {Kind::ReadOnly, std::move(t)}; }
  static TulmError busy(std::string t) { return {Kind::Busy, std::move(t)}; }
  static TulmError poisoned(std::string t) { return {Kind::Poisoned, std::move(t)}; }
  static TulmError unknown(std::string t) { return {Kind::Unknown, std::move(t)}; }

  // The error a group-commit code stands for (see code()).
  static TulmError from_code(int32_t code);

  Kind kind() const { return kind_; }
  // The text payload (empty for NotFound; the I/O error's text for Io).
  const std::string& text() const {
    if (!payload_) return no_text();
    return kind_ == Kind::Io ? payload_->io.text : payload_->text;
  }
  // The I/O error; meaningful for the Io kind only.
  const IoError& io_error() const { return payload_ ? payload_->io : no_io(); }
  bool is_io_not_found() const {
    return kind_ == Kind::Io && payload_ && payload_->io.kind == IoError::Kind::NotFound;
  }

  // The negative code of the kind, or none for Unknown.
  std::optional<int32_t> code() const;

  // "io error: ...", "not found", "poisoned (fail-stop after durability failure): ..."
  std::string display() const;
  // The kind name, then the payload in parentheses: `Corruption("bad block")`, `NotFound`.
  std::string debug() const;

  static std::string_view kind_name(Kind k);

 private:
  struct Payload {
    std::string text;
    IoError io;
  };
  static const std::string& no_text();
  static const IoError& no_io();

  Kind kind_;
  // Null when the error carries no text and no I/O error, as a point read's NotFound does: such an
  // error is built without allocating and moved as two words. Shared, never changed: a copy of an
  // error shares its payload.
  std::shared_ptr<const Payload> payload_;
};

template <typename T>
using Result = std::expected<T, TulmError>;
using Status = std::expected<void, TulmError>;

inline std::unexpected<TulmError> fail(TulmError e) { return std::unexpected(std::move(e)); }

// The fail-stop switch of one open database. `set` keeps the first reason only; `check` costs one
// atomic load while the database is healthy.
class Poison {
 public:
  void set(std::string message);
  Status check() const;
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  mutable std::mutex mu_;
  std::string message_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace kelvarin::tulmdb

KELVARIN_DISPLAY_FORMATTER(kelvarin::tulmdb::TulmError);

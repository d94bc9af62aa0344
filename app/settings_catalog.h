// The settings catalog: the start-up settings of a node, each with its key, kind, documentation,
// built-in default, the KELVARIN_* variable and the serve option that set it, and whether it can
// also change at run time. It documents the configuration surface (`config show`, `config export`,
// the manual) and tells the configuration file reader which variable a key sets. It does not feed
// values to the node: every variable is read by the code that uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvarin::app::catalog {

struct Kind {
  enum class Tag { UnsignedInt, DurationSecs, DurationMillis, Bool, Flag, Enum, Text, SocketAddr };
  Tag tag = Tag::Text;
  std::optional<uint64_t> min;               // UnsignedInt only, inclusive
  std::optional<uint64_t> max;               // UnsignedInt only, inclusive
  std::span<const std::string_view> values;  // Enum only, in order
};

// The text after "# type: " in the reference.
std::string type_text(const Kind& kind);

enum class Mutability { StartupOnly, Runtime };
std::string_view label(Mutability m);

struct Setting {
  Kind kind;
  std::string_view key;  // lower-case dotted, unique
  std::string_view doc;
  std::string_view default_;
  std::optional<std::string_view> env;
  std::optional<std::string_view> serve_flag;
  Mutability mutability = Mutability::StartupOnly;
};

// The catalog, in its fixed order.
std::span<const Setting> settings();

// The entry with exactly this key, or null.
const Setting* find(std::string_view key);

enum class Source { Default, Env };
std::string_view label(Source s);

struct Resolved {
  std::string value;
  Source source = Source::Default;
};

// The value this process starts from: a switch is "true" when its variable is set at all; any
// other setting takes its variable's non-empty value; else the default.
Resolved resolve(const Setting& s);

}  // namespace kelvarin::app::catalog

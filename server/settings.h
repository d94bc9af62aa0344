// The settings registry (every configurable value of a node, described once) and the Resolver,
// the per-node lookup of run-time values: a node override, else the cluster override, else the
// caller's default.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelvarin::server {

enum class SettingValueType {
  duration_ms,
  duration_us,
  duration_secs,
  count,
  ratio,
  bool_,
  enum_,
  bytes,
  string,
  addr
};
// The wire token ("duration_ms", ..., "bool", "enum", ...) and the display unit ("ms", "us", "s",
// "bytes" or empty).
std::string_view token(SettingValueType t);
std::string_view unit(SettingValueType t);

enum class SettingScope { cluster_wide, node_local_runtime, node_local_startup, compile_time };
std::string_view token(SettingScope s);

enum class SettingCategory {
  Cluster,
  Server,
  Raft,
  Storage,
  Index,
  Search,
  Authz,
  MemoryDream,
  MemoryEnrich,
  MemoryAdaptive,
  MemoryInference,
  Graph
};
// "Cluster", ..., "Memory/Dream", ...
std::string_view label(SettingCategory c);

struct SettingDef {
  std::string_view key;
  SettingCategory category;
  std::string_view description;
  SettingValueType value_type;
  SettingScope scope;
  bool editable;
  std::string_view default_value;  // may be empty: auto-detect or unset
  std::optional<std::string_view> env_var;
  std::optional<uint64_t> min;
  std::optional<uint64_t> max;
  std::span<const std::string_view> variants;  // enum entries only
};

// The registry, in registry order.
std::span<const SettingDef> settings_registry();
// The entry with exactly this key, or null.
const SettingDef* find_setting(std::string_view key);
// The ordinal of the key's category (the catalog's first sort key); none for an unknown key.
std::optional<size_t> category_ordinal(std::string_view key);

// Where cluster overrides come from: the replicated settings row of the meta group. A read or
// decoding failure and a missing row both read as nothing.
class ClusterSettingsSource {
 public:
  virtual ~ClusterSettingsSource() = default;
  virtual std::optional<std::map<std::string, std::string>> read_settings() const = 0;
};

class Resolver {
 public:
  // Without a source (a single-node server) no cluster override exists.
  static std::shared_ptr<Resolver> create(std::shared_ptr<const ClusterSettingsSource> meta);

  std::optional<std::string> node_override(std::string_view key) const;
  std::optional<std::string> cluster_override(std::string_view key) const;

  // The node override, else the cluster override, parsed by the getter's rule; the caller's
  // default when neither exists or the one found does not parse (no fall-through to the other
  // layer). Environment variables and registry defaults are never consulted here.
  uint64_t get_u64(std::string_view key, uint64_t def) const;
  int64_t get_i64(std::string_view key, int64_t def) const;
  double get_f64(std::string_view key, double def) const;
  bool get_bool(std::string_view key, bool def) const;

  void set_node(std::string_view key, std::string value);
  void clear_node(std::string_view key);

  // (value, source): "node_override", "cluster_override", "env" or "default".
  std::pair<std::string, std::string_view> resolve_display(const SettingDef& entry) const;

  explicit Resolver(std::shared_ptr<const ClusterSettingsSource> meta) : meta_(std::move(meta)) {}

 private:
  std::optional<std::string> layered(std::string_view key) const;

  std::shared_ptr<const ClusterSettingsSource> meta_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> node_;
};

// The parsing rules of the getters, exposed for the settings service's validation.
std::optional<uint64_t> parse_setting_u64(std::string_view text);
std::optional<int64_t> parse_setting_i64(std::string_view text);
std::optional<double> parse_setting_f64(std::string_view text);
std::optional<bool> parse_setting_bool(std::string_view text);

}  // namespace kelvarin::server

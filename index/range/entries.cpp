#include "index/range/entries.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "kelvarin/v1/records.pb.h"
#include "proto/value_convert.h"
#include "storage/keys.h"
#include "types/ordval.h"
#include "types/value.h"

namespace kelvarin::index::range {

namespace {

enum class Prop { GroupId, Name, CreatedAt, ValidAt, ExpiredAt, InvalidAt };

struct Definition {
  uint16_t id;
  uint8_t kind;
  uint32_t label_or_type;  // built-in label id (nodes) or edge-type id (edges)
  Prop prop;
};

// The fixed table of range indexes, in id order.
constexpr std::array<Definition, 23> kDefinitions = {{
    {1, kNodeKind, 1, Prop::GroupId},    {2, kNodeKind, 1, Prop::Name},
    {3, kNodeKind, 1, Prop::CreatedAt},  {4, kNodeKind, 2, Prop::GroupId},
    {5, kNodeKind, 2, Prop::Name},       {6, kNodeKind, 2, Prop::CreatedAt},
    {7, kNodeKind, 3, Prop::GroupId},    {8, kNodeKind, 3, Prop::Name},
    {9, kNodeKind, 3, Prop::CreatedAt},  {10, kNodeKind, 4, Prop::GroupId},
    {11, kNodeKind, 4, Prop::Name},      {12, kNodeKind, 4, Prop::CreatedAt},
    {13, kNodeKind, 2, Prop::ValidAt},   {14, kEdgeKind, 1, Prop::GroupId},
    {15, kEdgeKind, 1, Prop::Name},      {16, kEdgeKind, 1, Prop::CreatedAt},
    {17, kEdgeKind, 1, Prop::ValidAt},   {18, kEdgeKind, 1, Prop::ExpiredAt},
    {19, kEdgeKind, 1, Prop::InvalidAt}, {20, kEdgeKind, 2, Prop::GroupId},
    {21, kEdgeKind, 3, Prop::GroupId},   {22, kEdgeKind, 4, Prop::GroupId},
    {23, kEdgeKind, 5, Prop::GroupId},
}};

std::optional<types::Value> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return types::Value(s);
}

std::optional<types::Value> time_if(bool present, int64_t micros) {
  if (!present) return std::nullopt;
  return types::Value(types::Timestamp{micros});
}

std::optional<types::Value> node_value(const v1::NodeRecord& n, Prop p) {
  switch (p) {
    case Prop::GroupId:
      return non_empty(n.group_id());
    case Prop::Name:
      return non_empty(n.name());
    case Prop::CreatedAt:
      return time_if(n.created_at_us() != 0, n.created_at_us());
    case Prop::ValidAt: {
      // Any kind of value: an integer is indexed as an integer, null as null.
      auto it = n.attributes().find("valid_at");
      if (it == n.attributes().end()) return std::nullopt;
      auto v = proto::value_try_from(it->second);
      if (!v) return std::nullopt;
      return std::move(*v);
    }
    default:
      return std::nullopt;
  }
}

std::optional<types::Value> edge_value(const v1::EdgeRecord& e, Prop p) {
  switch (p) {
    case Prop::GroupId:
      return non_empty(e.group_id());
    case Prop::Name:
      return non_empty(e.name());
    case Prop::CreatedAt:
      return time_if(e.t_created_us() != 0, e.t_created_us());
    case Prop::ValidAt:
      return time_if(e.has_t_valid_us(), e.t_valid_us());
    case Prop::ExpiredAt:
      return time_if(e.has_t_expired_us(), e.t_expired_us());
    case Prop::InvalidAt:
      return time_if(e.has_t_invalid_us(), e.t_invalid_us());
  }
  return std::nullopt;
}

// The indexes of the table a node version has an entry in, with the value each indexes.
template <typename F>
void for_each_node_value(const v1::NodeRecord& node, F&& f) {
  for (const Definition& d : kDefinitions) {
    if (d.kind != kNodeKind) continue;
    if (std::find(node.labels().begin(), node.labels().end(), d.label_or_type) ==
        node.labels().end()) {
      continue;
    }
    if (auto value = node_value(node, d.prop)) f(d, *value);
  }
}

template <typename F>
void for_each_edge_value(const v1::EdgeRecord& edge, F&& f) {
  for (const Definition& d : kDefinitions) {
    if (d.kind != kEdgeKind || d.label_or_type != edge.etype()) continue;
    if (auto value = edge_value(edge, d.prop)) f(d, *value);
  }
}

void append(std::vector<RangeEntry>& out, const Definition& d, const types::Value& value,
            const types::Uuid16& uuid) {
  auto encoded = types::ordval::encode(value);
  if (!encoded) return;  // lists and maps have no order-preserving form
  out.push_back({d.id, std::move(*encoded), d.kind, uuid});
}

// The store keys of the entries `for_each` visits: each value is encoded into one reused buffer
// and laid out as a key directly.
template <typename ForEach>
std::vector<std::string> keys_of(uint32_t shard, const types::Uuid16& uuid, ForEach&& for_each) {
  // Room for the entries of one label or edge type, the usual record's whole set.
  constexpr size_t kEntriesOfOneKind = 4;
  std::vector<std::string> out;
  out.reserve(kEntriesOfOneKind);
  std::string encoded;
  for_each([&](const Definition& d, const types::Value& value) {
    encoded.clear();
    if (!types::ordval::encode_to(value, encoded)) return;  // no order-preserving form
    out.push_back(storage::keys::range_key(shard, d.id, encoded, d.kind, uuid));
  });
  return out;
}

std::optional<types::Uuid16> uuid_of(const std::string& bytes) {
  if (bytes.size() != types::Uuid16::kSize) return std::nullopt;
  types::Uuid16::Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return types::Uuid16(b);
}

}  // namespace

std::vector<RangeEntry> entries_for_node(const v1::NodeRecord& node) {
  std::vector<RangeEntry> out;
  const auto uuid = uuid_of(node.uuid());
  if (!uuid) return out;
  for_each_node_value(
      node, [&](const Definition& d, const types::Value& v) { append(out, d, v, *uuid); });
  return out;
}

bool same_node_entries(const v1::NodeRecord& a, const v1::NodeRecord& b) {
  if (a.uuid() != b.uuid()) return false;
  auto has = [](const v1::NodeRecord& n, uint32_t label) {
    return std::find(n.labels().begin(), n.labels().end(), label) != n.labels().end();
  };
  for (const Definition& d : kDefinitions) {
    if (d.kind != kNodeKind) continue;
    const bool in_a = has(a, d.label_or_type);
    if (in_a != has(b, d.label_or_type)) return false;
    if (!in_a) continue;
    switch (d.prop) {
      case Prop::GroupId:
        if (a.group_id() != b.group_id()) return false;
        break;
      case Prop::Name:
        if (a.name() != b.name()) return false;
        break;
      case Prop::CreatedAt:
        if (a.created_at_us() != b.created_at_us()) return false;
        break;
      case Prop::ValidAt:
        // Any kind of value: only the absence of both is judged here.
        if (a.attributes().find("valid_at") != a.attributes().end() ||
            b.attributes().find("valid_at") != b.attributes().end()) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

std::vector<RangeEntry> entries_for_edge(const v1::EdgeRecord& edge) {
  std::vector<RangeEntry> out;
  const auto uuid = uuid_of(edge.edge_uuid());
  if (!uuid) return out;
  for_each_edge_value(
      edge, [&](const Definition& d, const types::Value& v) { append(out, d, v, *uuid); });
  return out;
}

std::vector<std::string> index_entries_for_node(uint32_t shard, const v1::NodeRecord& node) {
  const auto uuid = uuid_of(node.uuid());
  if (!uuid) return {};
  // Every node put of the apply asks for its keys: the built-in labels the node carries are
  // found in one pass over its labels, and its text fields are encoded where the record holds
  // them, in the table's order as `for_each_node_value` visits them.
  uint32_t labels = 0;
  for (uint32_t id : node.labels()) {
    if (id < 32) labels |= uint32_t{1} << id;
  }
  std::vector<std::string> out;
  std::string encoded;
  for (const Definition& d : kDefinitions) {
    if (d.kind != kNodeKind || d.label_or_type >= 32 ||
        (labels & (uint32_t{1} << d.label_or_type)) == 0) {
      continue;
    }
    encoded.clear();
    if (d.prop == Prop::GroupId || d.prop == Prop::Name) {
      const std::string& text = d.prop == Prop::GroupId ? node.group_id() : node.name();
      if (text.empty()) continue;
      types::ordval::encode_string_to(text, encoded);
    } else {
      auto value = node_value(node, d.prop);
      if (!value || !types::ordval::encode_to(*value, encoded)) continue;
    }
    // Room for the entries of one label, the usual record's whole set.
    if (out.empty()) out.reserve(4);
    out.push_back(storage::keys::range_key(shard, d.id, encoded, d.kind, *uuid));
  }
  return out;
}

std::vector<std::string> index_entries_for_edge(uint32_t shard, const v1::EdgeRecord& edge) {
  const auto uuid = uuid_of(edge.edge_uuid());
  if (!uuid) return {};
  return keys_of(shard, *uuid, [&](auto&& f) { for_each_edge_value(edge, f); });
}

std::pair<std::vector<std::string>, std::vector<std::string>> entry_diff(
    const std::vector<std::string>& old_keys, const std::vector<std::string>& new_keys) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // A created record has no old keys and a deleted one no new keys: nothing to compare.
  if (old_keys.empty() || new_keys.empty()) {
    out.first = old_keys.empty() ? std::vector<std::string>{} : old_keys;
    out.second = new_keys;
    return out;
  }
  // A version has at most one entry per index of the table, so comparing the short lists
  // directly costs less than hashing every key; long lists are hashed.
  constexpr size_t kScanLimit = 64 * 64;
  if (old_keys.size() * new_keys.size() <= kScanLimit) {
    auto in = [](const std::vector<std::string>& keys, const std::string& k) {
      return std::find(keys.begin(), keys.end(), k) != keys.end();
    };
    for (const std::string& k : old_keys) {
      if (!in(new_keys, k)) out.first.push_back(k);
    }
    for (const std::string& k : new_keys) {
      if (!in(old_keys, k)) out.second.push_back(k);
    }
    return out;
  }
  const std::unordered_set<std::string_view> old_set(old_keys.begin(), old_keys.end());
  const std::unordered_set<std::string_view> new_set(new_keys.begin(), new_keys.end());
  for (const std::string& k : old_keys) {
    if (!new_set.contains(k)) out.first.push_back(k);
  }
  for (const std::string& k : new_keys) {
    if (!old_set.contains(k)) out.second.push_back(k);
  }
  return out;
}

}  // namespace kelvarin::index::range

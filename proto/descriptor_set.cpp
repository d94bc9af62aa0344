// Puts the embedded descriptor set into the served order.
//
// protoc writes every file after the files it imports, so its order follows the import graph and
// not necessarily the order we serve. The set is a sequence of length-delimited `file` entries
// (field 1), each starting its FileDescriptorProto with the file's `name` (field 1) in practice but
// not by rule, so the entries are scanned field by field and re-emitted in the served order.
#include "proto/descriptor_set.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kelvarin::proto {
namespace detail {
extern const unsigned char kServedDescriptorSetData[];
extern const std::size_t kServedDescriptorSetSize;
}  // namespace detail

namespace {

constexpr std::array<std::string_view, 17> kServedFiles = {
    "kelvarin/v1/records.proto",    "kelvarin/v1/effects.proto",
    "kelvarin/v1/pack.proto",       "kelvarin/v1/search.proto",
    "google/protobuf/struct.proto", "kelvarin/v1/query.proto",
    "kelvarin/v1/delegation.proto", "kelvarin/v1/memory.proto",
    "kelvarin/v1/llm_config.proto", "kelvarin/v1/meta.proto",
    "kelvarin/v1/admin.proto",      "kelvarin/v1/admin_inspect.proto",
    "kelvarin/v1/raft.proto",       "kelvarin/v1/settings.proto",
    "kelvarin/v1/inference.proto",  "kelvarin/v1/debug_log.proto",
    "kelvarin/v1/prompts.proto",
};

// A cursor over protobuf wire bytes; every read fails rather than running past the end.
struct WireReader {
  std::span<const uint8_t> data;
  std::size_t pos = 0;

  bool done() const { return pos == data.size(); }

  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos == data.size()) return std::nullopt;
      const uint8_t b = data[pos++];
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80u) == 0) return v;
    }
    return std::nullopt;
  }

  std::optional<std::span<const uint8_t>> bytes(uint64_t n) {
    if (n > data.size() - pos) return std::nullopt;
    auto out = data.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
  }

  // Skips the value of a field of the given wire type; false on a malformed or unknown type.
  bool skip(uint32_t wire_type) {
    switch (wire_type) {
      case 0:
        return varint().has_value();
      case 1:
        return bytes(8).has_value();
      case 2: {
        auto n = varint();
        return n && bytes(*n).has_value();
      }
      case 5:
        return bytes(4).has_value();
      default:
        return false;
    }
  }
};

struct FileEntry {
  std::string_view name;
  std::span<const uint8_t> whole;  // the entry's tag, length and FileDescriptorProto bytes
};

// The `name` field of one encoded FileDescriptorProto.
std::optional<std::string_view> file_name(std::span<const uint8_t> file) {
  WireReader r{file};
  std::optional<std::string_view> name;
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return std::nullopt;
    const auto field = *tag >> 3;
    const auto wire_type = static_cast<uint32_t>(*tag & 7);
    if (field == 1 && wire_type == 2) {
      auto n = r.varint();
      if (!n) return std::nullopt;
      auto b = r.bytes(*n);
      if (!b) return std::nullopt;
      name = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    } else if (!r.skip(wire_type)) {
      return std::nullopt;
    }
  }
  return name;
}

std::vector<FileEntry> split_files(std::span<const uint8_t> set) {
  std::vector<FileEntry> files;
  WireReader r{set};
  while (!r.done()) {
    const std::size_t start = r.pos;
    auto tag = r.varint();
    if (!tag || *tag != ((1u << 3) | 2u)) KV_FATAL("embedded descriptor set: unexpected field");
    auto n = r.varint();
    auto body = n ? r.bytes(*n) : std::nullopt;
    if (!body) KV_FATAL("embedded descriptor set: truncated file entry");
    auto name = file_name(*body);
    if (!name) KV_FATAL("embedded descriptor set: file entry without a readable name");
    files.push_back({*name, set.subspan(start, r.pos - start)});
  }
  return files;
}

const std::vector<uint8_t>& ordered_set() {
  static const auto* const ordered = [] {
    const std::span<const uint8_t> raw(detail::kServedDescriptorSetData,
                                       detail::kServedDescriptorSetSize);
    const auto files = split_files(raw);
    auto* out = new std::vector<uint8_t>();
    out->reserve(raw.size());
    std::vector<bool> taken(files.size(), false);
    for (auto want : kServedFiles) {
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (!taken[i] && files[i].name == want) {
          out->insert(out->end(), files[i].whole.begin(), files[i].whole.end());
          taken[i] = true;
        }
      }
    }
    // Anything imported that is not on the list still has to be there for the set to resolve.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!taken[i]) out->insert(out->end(), files[i].whole.begin(), files[i].whole.end());
    }
    return out;
  }();
  return *ordered;
}

}  // namespace

std::span<const std::string_view> served_file_names() { return kServedFiles; }

std::span<const uint8_t> served_descriptor_set() { return ordered_set(); }

}  // namespace kelvarin::proto

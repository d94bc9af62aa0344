#include "proto/canonical.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "common/coding.h"
#include "common/text.h"
#include "common/varint.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::proto {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// --- errors -----------------------------------------------------------------------------------

CodecError::CodecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

namespace {

const char* wire_type_name(uint32_t wt) {
  static constexpr const char* kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return wt < std::size(kNames) ? kNames[wt] : "Invalid";
}

}  // namespace

CodecError CodecError::wrong_wire_type(uint32_t got, uint32_t expected) {
  return CodecError(Kind::WrongWireType,
                    fmt::format("{} (expected {})", wire_type_name(got), wire_type_name(expected)));
}

std::string CodecError::message() const {
  switch (kind_) {
    case Kind::WrongWireType:
      return fmt::format("invalid wire type: {}", detail_);
    case Kind::InvalidKey:
      return fmt::format("invalid key value: {}", detail_);
    case Kind::InvalidWireType:
      return fmt::format("invalid wire type value: {}", detail_);
    case Kind::InvalidTag:
      return "invalid tag value: 0";
    case Kind::BadVarint:
      return "invalid varint";
    case Kind::Truncated:
      return "buffer underflow";
    case Kind::LengthExceeded:
      return "delimited length exceeded";
    case Kind::UnexpectedEndGroup:
      return "unexpected end group tag";
    case Kind::InvalidUtf8:
      return "invalid string value: data is not UTF-8 encoded";
    case Kind::RecursionLimit:
      return "recursion limit reached";
  }
  return "invalid message";
}

std::string CodecError::display() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const std::string& frame : path_) {
    text += frame;
    text += ": ";
  }
  text += message();
  return text;
}

void CodecError::add_outer(std::string frame) { path_.push_back(std::move(frame)); }

// --- UTF-8 ------------------------------------------------------------------------------------

bool is_valid_utf8(std::string_view s) { return common::valid_utf8(s); }

namespace {

// --- wire helpers -----------------------------------------------------------------------------

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

WireType wire_type_of(FD::Type t) {
  switch (t) {
    case FD::TYPE_DOUBLE:
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64:
      return kFixed64;
    case FD::TYPE_FLOAT:
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32:
      return kFixed32;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE:
      return kLen;
    case FD::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

uint32_t zigzag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
int32_t unzigzag32(uint32_t v) {
  return static_cast<int32_t>(v >> 1) ^ -static_cast<int32_t>(v & 1);
}

// The wire value of a numeric field (singular when index < 0), as the bits the wire carries.
uint64_t numeric_bits(const pb::Reflection* r, const pb::Message& m, const FD* f, FD::Type type,
                      int index) {
  bool rep = index >= 0;
  switch (type) {
    case FD::TYPE_DOUBLE:
      return std::bit_cast<uint64_t>(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FD::TYPE_FLOAT:
      return std::bit_cast<uint32_t>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FD::TYPE_INT64:
    case FD::TYPE_SFIXED64:
      return static_cast<uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FD::TYPE_SINT64:
      return common::zigzag_encode(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FD::TYPE_INT32:
      // Negative int32 values are sign-extended to ten-byte varints.
      return static_cast<uint64_t>(
          static_cast<int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case FD::TYPE_SFIXED32:
      return static_cast<uint32_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FD::TYPE_SINT32:
      return zigzag32(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FD::TYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0;
    case FD::TYPE_ENUM:
      return static_cast<uint64_t>(
          static_cast<int64_t>(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
    default:
      return 0;
  }
}

// Whether a singular numeric field holds its default. A floating-point zero of either sign is the
// default, so -0.0 is never written by an implicit-presence field.
bool numeric_is_default(const pb::Reflection* r, const pb::Message& m, const FD* f, FD::Type type) {
  switch (type) {
    case FD::TYPE_DOUBLE:
      return r->GetDouble(m, f) == 0.0;
    case FD::TYPE_FLOAT:
      return r->GetFloat(m, f) == 0.0f;
    default:
      return numeric_bits(r, m, f, type, -1) == 0;
  }
}

void put_numeric_payload(std::string* out, WireType wt, uint64_t bits) {
  switch (wt) {
    case kFixed64:
      common::put_le64(*out, bits);
      break;
    case kFixed32:
      common::put_le32(*out, static_cast<uint32_t>(bits));
      break;
    default:
      common::put_varint64(*out, bits);
      break;
  }
}

// Bytes whose lexicographic order is the order of the map keys of field f of an entry.
std::string map_key_order_bytes(const pb::Message& entry, const FD* key) {
  const pb::Reflection* r = entry.GetReflection();
  if (key->cpp_type() == FD::CPPTYPE_STRING) return r->GetString(entry, key);
  uint64_t bits = 0;
  switch (key->cpp_type()) {
    case FD::CPPTYPE_INT32:
      bits = static_cast<uint64_t>(static_cast<int64_t>(r->GetInt32(entry, key))) ^ (1ULL << 63);
      break;
    case FD::CPPTYPE_INT64:
      bits = static_cast<uint64_t>(r->GetInt64(entry, key)) ^ (1ULL << 63);
      break;
    case FD::CPPTYPE_UINT32:
      bits = r->GetUInt32(entry, key);
      break;
    case FD::CPPTYPE_UINT64:
      bits = r->GetUInt64(entry, key);
      break;
    case FD::CPPTYPE_BOOL:
      bits = r->GetBool(entry, key) ? 1 : 0;
      break;
    default:
      break;
  }
  std::string out;
  common::put_be64(out, bits);
  return out;
}

// --- plans ------------------------------------------------------------------------------------

struct MessagePlan;

// What the codec needs of one declared field, read from its descriptor once: asking the
// descriptor on every field of every message (whether it is a map, its presence, its oneof) cost
// more than writing the field.
struct FieldPlan {
  enum class Shape : uint8_t { Singular, Repeated, Map, Group };

  const FD* f = nullptr;
  int number = 0;
  FD::Type type = FD::TYPE_INT32;
  FD::CppType cpp = FD::CPPTYPE_INT32;
  WireType wt = kVarint;  // the wire type of one element
  Shape shape = Shape::Singular;
  bool explicit_presence = false;
  bool packed = false;    // a repeated numeric field written as one run
  bool packable = false;  // a repeated numeric field, read packed or not
  bool null_case = false;
  int oneof = -1;  // the index of its real oneof in MessagePlan::oneofs
  uint8_t tag_len = 0;
  uint8_t len_tag_len = 0;
  uint8_t tag[5] = {};      // the key of one element
  uint8_t len_tag[5] = {};  // the key of a length-delimited run of this field
  // The plan of the sub-message (or map entry) type, looked up on first use: the schema has
  // recursive types, so plans cannot be built eagerly.
  mutable const MessagePlan* child = nullptr;
};

struct MessagePlan {
  std::vector<FieldPlan> fields;  // in ascending number
  std::vector<const pb::OneofDescriptor*> oneofs;
  std::vector<int32_t> dense;               // field number -> index in fields, -1 when none
  std::unordered_map<int, int32_t> sparse;  // numbers beyond the dense table
  // The node record's and the coherence counters' own fields are written and read through their
  // generated accessors (see encode_node_record); set only when the schema has the layout those
  // assume.
  bool node_record = false;
  bool coherence_counters = false;
  // Likewise every write's effects batch, its effects that create nodes, and the property values
  // of node attributes (see encode_effects_batch).
  bool effects_batch = false;
  bool effect = false;
  bool pvalue = false;

  const FieldPlan* find(uint32_t number) const {
    if (number < dense.size()) {
      const int32_t i = dense[number];
      return i < 0 ? nullptr : &fields[static_cast<size_t>(i)];
    }
    auto it = sparse.find(static_cast<int>(number));
    return it == sparse.end() ? nullptr : &fields[static_cast<size_t>(it->second)];
  }
};

bool is_null_case(const FD* f) {
  return f->type() == FD::TYPE_BOOL && f->containing_oneof() != nullptr &&
         f->full_name() == "kelvarin.v1.PValue.null_value";
}

uint8_t encode_key(uint8_t* buf, int number, WireType wt) {
  return static_cast<uint8_t>(
      common::encode_varint64(buf, (static_cast<uint64_t>(number) << 3) | wt));
}

struct WantField {
  int number;
  FD::Type type;
  FieldPlan::Shape shape;
};

// Whether the plan has exactly these fields, none in a oneof, the singular ones of implicit
// presence.
bool has_layout(const MessagePlan& plan, std::span<const WantField> want) {
  if (plan.fields.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const FieldPlan& fp = plan.fields[i];
    if (fp.number != want[i].number || fp.type != want[i].type || fp.shape != want[i].shape ||
        fp.oneof >= 0) {
      return false;
    }
    if (fp.shape == FieldPlan::Shape::Singular && fp.explicit_presence) return false;
  }
  return true;
}

// The coherence counters: node_count, orphan_count, contradiction_count, duplication_count,
// conf_mean, conf_m2, conf_n.
bool coherence_counters_layout(const MessagePlan& plan) {
  static constexpr WantField kWant[] = {
      {1, FD::TYPE_UINT64, FieldPlan::Shape::Singular},
      {2, FD::TYPE_UINT64, FieldPlan::Shape::Singular},
      {3, FD::TYPE_UINT64, FieldPlan::Shape::Singular},
      {4, FD::TYPE_UINT64, FieldPlan::Shape::Singular},
      {5, FD::TYPE_DOUBLE, FieldPlan::Shape::Singular},
      {6, FD::TYPE_DOUBLE, FieldPlan::Shape::Singular},
      {7, FD::TYPE_UINT64, FieldPlan::Shape::Singular},
  };
  return has_layout(plan, kWant);
}

// Whether the node record has the fields encode_node_record writes, in this order and of these
// types: uuid, labels (packed), name, group_id, acl_tag, created_at_us, summary, attributes.
bool node_record_layout(const MessagePlan& plan) {
  static constexpr WantField kWant[] = {
      {1, FD::TYPE_BYTES, FieldPlan::Shape::Singular},
      {2, FD::TYPE_UINT32, FieldPlan::Shape::Repeated},
      {3, FD::TYPE_STRING, FieldPlan::Shape::Singular},
      {4, FD::TYPE_STRING, FieldPlan::Shape::Singular},
      {5, FD::TYPE_BYTES, FieldPlan::Shape::Singular},
      {6, FD::TYPE_INT64, FieldPlan::Shape::Singular},
      {7, FD::TYPE_STRING, FieldPlan::Shape::Singular},
      {8, FD::TYPE_MESSAGE, FieldPlan::Shape::Map},
  };
  return has_layout(plan, kWant) && plan.fields[1].packed &&
         plan.fields[7].f->message_type()->map_value()->message_type() == v1::PValue::descriptor();
}

// Whether a map field's entries are a string key and a value of this type.
bool string_keyed_map_of(const FieldPlan& fp, FD::Type value_type) {
  const pb::Descriptor* entry = fp.f->message_type();
  return entry->map_key()->type() == FD::TYPE_STRING && entry->map_value()->type() == value_type;
}

// The effects batch: shard_id, request_id, interned (string to uint32), effects, interned_etypes
// (string to uint32), created_at_us, write_origin.
bool effects_batch_layout(const MessagePlan& plan) {
  static constexpr WantField kWant[] = {
      {1, FD::TYPE_UINT32, FieldPlan::Shape::Singular},
      {2, FD::TYPE_BYTES, FieldPlan::Shape::Singular},
      {3, FD::TYPE_MESSAGE, FieldPlan::Shape::Map},
      {4, FD::TYPE_MESSAGE, FieldPlan::Shape::Repeated},
      {5, FD::TYPE_MESSAGE, FieldPlan::Shape::Map},
      {6, FD::TYPE_INT64, FieldPlan::Shape::Singular},
      {7, FD::TYPE_ENUM, FieldPlan::Shape::Singular},
  };
  return has_layout(plan, kWant) && string_keyed_map_of(plan.fields[2], FD::TYPE_UINT32) &&
         string_keyed_map_of(plan.fields[4], FD::TYPE_UINT32) &&
         plan.fields[3].f->message_type() == v1::Effect::descriptor();
}

// An effect: one choice whose first arm, put_node, is a node record.
bool effect_layout(const MessagePlan& plan) {
  if (plan.oneofs.size() != 1 || plan.fields.empty()) return false;
  const FieldPlan& put_node = plan.fields[0];
  return put_node.number == 1 && put_node.shape == FieldPlan::Shape::Singular &&
         put_node.oneof == 0 && put_node.f->message_type() == v1::NodeRecord::descriptor();
}

// A property value: one choice of null_value, bool_value, int_value, float_value, string_value,
// timestamp_us, list_value and map_value.
bool pvalue_layout(const MessagePlan& plan) {
  static constexpr FD::Type kWant[] = {FD::TYPE_BOOL,    FD::TYPE_BOOL,   FD::TYPE_INT64,
                                       FD::TYPE_DOUBLE,  FD::TYPE_STRING, FD::TYPE_INT64,
                                       FD::TYPE_MESSAGE, FD::TYPE_MESSAGE};
  if (plan.oneofs.size() != 1 || plan.fields.size() != std::size(kWant)) return false;
  for (size_t i = 0; i < std::size(kWant); ++i) {
    const FieldPlan& fp = plan.fields[i];
    if (fp.number != static_cast<int>(i) + 1 || fp.type != kWant[i] || fp.oneof != 0 ||
        fp.shape != FieldPlan::Shape::Singular) {
      return false;
    }
  }
  return plan.fields[0].null_case;
}

std::unique_ptr<MessagePlan> build_plan(const pb::Descriptor* d) {
  auto plan = std::make_unique<MessagePlan>();
  std::vector<const FD*> fields;
  fields.reserve(d->field_count());
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(),
            [](const FD* a, const FD* b) { return a->number() < b->number(); });
  constexpr int kDenseLimit = 256;
  int max_number = 0;
  for (const FD* f : fields) max_number = std::max(max_number, f->number());
  plan->dense.assign(static_cast<size_t>(std::min(max_number, kDenseLimit) + 1), -1);
  for (const FD* f : fields) {
    FieldPlan fp;
    fp.f = f;
    fp.number = f->number();
    fp.type = f->type();
    fp.cpp = f->cpp_type();
    fp.wt = wire_type_of(fp.type);
    // Group fields do not exist in the proto3 schemas this codec serves.
    if (fp.type == FD::TYPE_GROUP) {
      fp.shape = FieldPlan::Shape::Group;
    } else if (f->is_map()) {
      fp.shape = FieldPlan::Shape::Map;
    } else if (f->is_repeated()) {
      fp.shape = FieldPlan::Shape::Repeated;
    }
    fp.explicit_presence = f->has_presence();
    fp.packable = f->is_repeated() && fp.cpp != FD::CPPTYPE_STRING && fp.cpp != FD::CPPTYPE_MESSAGE;
    fp.packed = fp.packable && f->is_packed();
    fp.null_case = is_null_case(f);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      auto it = std::find(plan->oneofs.begin(), plan->oneofs.end(), o);
      fp.oneof = static_cast<int>(it - plan->oneofs.begin());
      if (it == plan->oneofs.end()) plan->oneofs.push_back(o);
    }
    fp.tag_len = encode_key(fp.tag, fp.number, fp.wt);
    fp.len_tag_len = encode_key(fp.len_tag, fp.number, kLen);
    const auto index = static_cast<int32_t>(plan->fields.size());
    if (fp.number <= kDenseLimit) {
      plan->dense[static_cast<size_t>(fp.number)] = index;
    } else {
      plan->sparse.emplace(fp.number, index);
    }
    plan->fields.push_back(fp);
  }
  plan->node_record = d == v1::NodeRecord::descriptor() && node_record_layout(*plan);
  plan->coherence_counters =
      d == v1::CoherenceCounters::descriptor() && coherence_counters_layout(*plan);
  plan->effects_batch = d == v1::EffectsBatch::descriptor() && effects_batch_layout(*plan);
  plan->effect = d == v1::Effect::descriptor() && effect_layout(*plan);
  plan->pvalue = d == v1::PValue::descriptor() && pvalue_layout(*plan);
  return plan;
}

// Descriptors live as long as the process, so each thread plans a message type once.
const MessagePlan& plan_of(const pb::Descriptor* d) {
  thread_local std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> cache;
  auto [it, inserted] = cache.try_emplace(d);
  if (inserted) it->second = build_plan(d);
  return *it->second;
}

const MessagePlan& child_plan(const FieldPlan& fp) {
  if (fp.child == nullptr) fp.child = &plan_of(fp.f->message_type());
  return *fp.child;
}

// --- encoder ----------------------------------------------------------------------------------

void encode_message(const pb::Message& m, const MessagePlan& plan, std::string* out);

void put_bytes(std::string* out, const uint8_t* b, size_t n) {
  out->append(reinterpret_cast<const char*>(b), n);
}

// A length-delimited run is written in place behind a one-byte length prefix, which most runs
// need; a longer run is moved to make room for the wider prefix once its length is known. Returns
// where the run starts.
size_t open_length(std::string* out) {
  out->push_back('\0');
  return out->size();
}

void close_length(std::string* out, size_t start) {
  const uint64_t len = out->size() - start;
  if (len < 0x80) {
    (*out)[start - 1] = static_cast<char>(len);
    return;
  }
  uint8_t buf[common::kMaxVarint64Len];
  const size_t n = common::encode_varint64(buf, len);
  (*out)[start - 1] = static_cast<char>(buf[0]);
  out->insert(start, reinterpret_cast<const char*>(buf + 1), n - 1);
}

// Writes one length-delimited sub-message, encoded in place after the tag.
void put_sub_message(std::string* out, const FieldPlan& fp, const pb::Message& child) {
  put_bytes(out, fp.len_tag, fp.len_tag_len);
  const size_t start = open_length(out);
  encode_message(child, child_plan(fp), out);
  close_length(out, start);
}

void put_len_bytes(std::string* out, const FieldPlan& fp, std::string_view bytes) {
  put_bytes(out, fp.len_tag, fp.len_tag_len);
  common::put_varint64(*out, bytes.size());
  out->append(bytes);
}

// One map entry: the key when it is not the default, the value when it is not the default (a
// message value that encodes to nothing is left out).
void put_map_entry(std::string* out, const FieldPlan& map_fp, const pb::Message& entry) {
  const MessagePlan& plan = child_plan(map_fp);
  const pb::Reflection* r = entry.GetReflection();
  put_bytes(out, map_fp.len_tag, map_fp.len_tag_len);
  const size_t start = open_length(out);
  for (const FieldPlan& fp : plan.fields) {
    const FD* f = fp.f;
    switch (fp.cpp) {
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = r->GetStringReference(entry, f, &scratch);
        if (!s.empty()) put_len_bytes(out, fp, s);
        break;
      }
      case FD::CPPTYPE_MESSAGE: {
        size_t before = out->size();
        put_sub_message(out, fp, r->GetMessage(entry, f));
        // Tag 0x12 and a zero length: the value is its default, leave it out.
        if (out->size() == before + 2) out->resize(before);
        break;
      }
      default:
        if (!numeric_is_default(r, entry, f, fp.type)) {
          put_bytes(out, fp.tag, fp.tag_len);
          put_numeric_payload(out, fp.wt, numeric_bits(r, entry, f, fp.type, -1));
        }
        break;
    }
  }
  close_length(out, start);
}

void put_map_field(std::string* out, const pb::Message& m, const pb::Reflection* r,
                   const FieldPlan& fp) {
  const FD* f = fp.f;
  int n = r->FieldSize(m, f);
  if (n == 0) return;
  if (n == 1) {
    put_map_entry(out, fp, r->GetRepeatedMessage(m, f, 0));
    return;
  }
  const FD* key = f->message_type()->map_key();
  std::vector<std::pair<std::string, int>> order;
  order.reserve(n);
  for (int i = 0; i < n; ++i) {
    order.emplace_back(map_key_order_bytes(r->GetRepeatedMessage(m, f, i), key), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < order.size(); ++i) {
    // Of equal keys the last one wins, as it does when the entries are read.
    if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;
    put_map_entry(out, fp, r->GetRepeatedMessage(m, f, order[i].second));
  }
}

void put_repeated(std::string* out, const pb::Message& m, const pb::Reflection* r,
                  const FieldPlan& fp) {
  const FD* f = fp.f;
  int n = r->FieldSize(m, f);
  if (n == 0) return;
  switch (fp.cpp) {
    case FD::CPPTYPE_MESSAGE:
      for (int i = 0; i < n; ++i) put_sub_message(out, fp, r->GetRepeatedMessage(m, f, i));
      return;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      for (int i = 0; i < n; ++i) {
        put_len_bytes(out, fp, r->GetRepeatedStringReference(m, f, i, &scratch));
      }
      return;
    }
    default:
      break;
  }
  const WireType wt = fp.wt;
  if (!fp.packed) {
    for (int i = 0; i < n; ++i) {
      put_bytes(out, fp.tag, fp.tag_len);
      put_numeric_payload(out, wt, numeric_bits(r, m, f, fp.type, i));
    }
    return;
  }
  size_t len = 0;
  if (wt == kFixed32) {
    len = 4 * static_cast<size_t>(n);
  } else if (wt == kFixed64) {
    len = 8 * static_cast<size_t>(n);
  } else {
    for (int i = 0; i < n; ++i) len += common::varint64_len(numeric_bits(r, m, f, fp.type, i));
  }
  put_bytes(out, fp.len_tag, fp.len_tag_len);
  common::put_varint64(*out, len);
  for (int i = 0; i < n; ++i) put_numeric_payload(out, wt, numeric_bits(r, m, f, fp.type, i));
}

// A singular field whose presence has been settled (explicit presence: it is set).
void put_singular(std::string* out, const pb::Message& m, const pb::Reflection* r,
                  const FieldPlan& fp) {
  const FD* f = fp.f;
  switch (fp.cpp) {
    case FD::CPPTYPE_MESSAGE:
      put_sub_message(out, fp, r->GetMessage(m, f));
      return;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = r->GetStringReference(m, f, &scratch);
      if (fp.explicit_presence || !s.empty()) put_len_bytes(out, fp, s);
      return;
    }
    default: {
      if (!fp.explicit_presence && numeric_is_default(r, m, f, fp.type)) return;
      put_bytes(out, fp.tag, fp.tag_len);
      // The null case of a property value carries its meaning in the case alone: it is always
      // written as true, whatever was read.
      uint64_t bits = fp.null_case ? 1 : numeric_bits(r, m, f, fp.type, -1);
      put_numeric_payload(out, fp.wt, bits);
      return;
    }
  }
}

void put_text(std::string* out, char key, const std::string& s) {
  if (s.empty()) return;
  out->push_back(key);
  common::put_varint64(*out, s.size());
  out->append(s);
}

void put_count(std::string* out, char key, uint64_t v) {
  if (v == 0) return;
  out->push_back(key);
  common::put_varint64(*out, v);
}

// The generated type of m when m is one: the generated classes are final, and a message built
// over the same descriptor by a dynamic factory is of another type.
template <typename T>
const T* generated(const pb::Message& m) {
  return typeid(m) == typeid(T) ? static_cast<const T*>(&m) : nullptr;
}

template <typename T>
T* generated(pb::Message* m) {
  return typeid(*m) == typeid(T) ? static_cast<T*>(m) : nullptr;
}

// Hands each entry of a string-keyed map to put in ascending byte order of the keys, the order the
// walk writes map entries in. A map holds each key once, so no entry is dropped.
template <typename V, typename Put>
void for_sorted_entries(const pb::Map<std::string, V>& map, Put&& put) {
  using Entry = typename pb::Map<std::string, V>::value_type;
  if (map.empty()) return;
  if (map.size() == 1) {
    put(*map.begin());
    return;
  }
  constexpr size_t kInline = 16;
  const Entry* inline_order[kInline];
  std::vector<const Entry*> many;
  const Entry** order = inline_order;
  if (map.size() > kInline) {
    many.resize(map.size());
    order = many.data();
  }
  size_t n = 0;
  for (const Entry& e : map) order[n++] = &e;
  std::sort(order, order + n, [](const Entry* a, const Entry* b) { return a->first < b->first; });
  for (size_t i = 0; i < n; ++i) put(*order[i]);
}

// A map from strings to uint32 (a batch's interned names): each entry its key when not empty and
// its value when not zero.
void put_interned(std::string* out, char key, const pb::Map<std::string, uint32_t>& map) {
  for_sorted_entries(map, [&](const auto& e) {
    out->push_back(key);
    const size_t start = open_length(out);
    put_text(out, 0x0A, e.first);
    put_count(out, 0x10, e.second);
    close_length(out, start);
  });
}

// A property value through its generated accessors, with the bytes of the walk: the set case is
// written even when zero or empty, the null case always as true; lists and maps are walked.
void encode_pvalue(const v1::PValue& v, const MessagePlan& plan, std::string* out) {
  switch (v.kind_case()) {
    case v1::PValue::kNullValue:
      out->push_back(0x08);
      out->push_back(0x01);
      return;
    case v1::PValue::kBoolValue:
      out->push_back(0x10);
      out->push_back(v.bool_value() ? 0x01 : 0x00);
      return;
    case v1::PValue::kIntValue:
      out->push_back(0x18);
      common::put_varint64(*out, static_cast<uint64_t>(v.int_value()));
      return;
    case v1::PValue::kFloatValue:
      out->push_back(0x21);
      common::put_le64(*out, std::bit_cast<uint64_t>(v.float_value()));
      return;
    case v1::PValue::kStringValue:
      out->push_back(0x2A);
      common::put_varint64(*out, v.string_value().size());
      out->append(v.string_value());
      return;
    case v1::PValue::kTimestampUs:
      out->push_back(0x30);
      common::put_varint64(*out, static_cast<uint64_t>(v.timestamp_us()));
      return;
    case v1::PValue::kListValue:
      put_sub_message(out, plan.fields[6], v.list_value());
      return;
    case v1::PValue::kMapValue:
      put_sub_message(out, plan.fields[7], v.map_value());
      return;
    case v1::PValue::KIND_NOT_SET:
      return;
  }
}

// A node's attributes: each entry its key when not empty and its value when that encodes to
// something.
void put_attributes(std::string* out, const pb::Map<std::string, v1::PValue>& map,
                    const MessagePlan& pvalue_plan) {
  for_sorted_entries(map, [&](const auto& e) {
    out->push_back(0x42);
    const size_t start = open_length(out);
    put_text(out, 0x0A, e.first);
    out->push_back(0x12);
    const size_t value_start = open_length(out);
    encode_pvalue(e.second, pvalue_plan, out);
    if (out->size() == value_start) {
      out->resize(value_start - 2);
    } else {
      close_length(out, value_start);
    }
    close_length(out, start);
  });
}

// Every created or changed node is encoded at least twice (in its batch and as its stored row),
// so its fields are read through the generated accessors rather than reflection. The bytes are
// those of the walk below: implicit-presence fields left out when empty or zero, the labels as one
// packed run, the attribute map as the walk writes maps.
void encode_node_record(const v1::NodeRecord& n, const MessagePlan& plan, std::string* out) {
  // The fields before the attributes are written into room made for them at once: a record is a
  // few short texts, which appended one at a time cost more in growing and checking the
  // string than in copying them.
  constexpr size_t kKeyAndLength = 1 + common::kMaxVarint64Len;
  const size_t bound = 7 * kKeyAndLength + n.uuid().size() + n.name().size() + n.group_id().size() +
                       n.acl_tag().size() + n.summary().size() +
                       static_cast<size_t>(n.labels_size()) * common::kMaxVarint64Len;
  const size_t old_size = out->size();
  out->resize_and_overwrite(old_size + bound, [&](char* buf, size_t) {
    auto* p = reinterpret_cast<uint8_t*>(buf + old_size);
    auto text = [&p](uint8_t key, const std::string& s) {
      if (s.empty()) return;
      *p++ = key;
      p += common::encode_varint64(p, s.size());
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    text(0x0A, n.uuid());
    if (n.labels_size() > 0) {
      size_t len = 0;
      for (uint32_t id : n.labels()) len += common::varint64_len(id);
      *p++ = 0x12;
      p += common::encode_varint64(p, len);
      for (uint32_t id : n.labels()) p += common::encode_varint64(p, id);
    }
    text(0x1A, n.name());
    text(0x22, n.group_id());
    text(0x2A, n.acl_tag());
    if (n.created_at_us() != 0) {
      *p++ = 0x30;
      p += common::encode_varint64(p, static_cast<uint64_t>(n.created_at_us()));
    }
    text(0x3A, n.summary());
    return static_cast<size_t>(reinterpret_cast<char*>(p) - buf);
  });
  if (!n.attributes().empty()) {
    // The plan of the entries' values, a property value.
    const MessagePlan& pvalue_plan = child_plan(child_plan(plan.fields[7]).fields[1]);
    put_attributes(out, n.attributes(), pvalue_plan);
  }
}

// A zero of either sign is the default and left out, as the walk leaves it out.
void put_real(std::string* out, char key, double v) {
  if (v == 0.0) return;
  out->push_back(key);
  common::put_le64(*out, std::bit_cast<uint64_t>(v));
}

// Every node or edge created in a group rewrites the group's counters.
void encode_coherence_counters(const v1::CoherenceCounters& c, std::string* out) {
  put_count(out, 0x08, c.node_count());
  put_count(out, 0x10, c.orphan_count());
  put_count(out, 0x18, c.contradiction_count());
  put_count(out, 0x20, c.duplication_count());
  put_real(out, 0x29, c.conf_mean());
  put_real(out, 0x31, c.conf_m2());
  put_count(out, 0x38, c.conf_n());
}

// Every write is one effects batch, encoded when it is proposed: its own fields are read through
// the generated accessors, and each effect goes through encode_message, where one that creates a
// node goes straight to the node record.
void encode_effects_batch(const v1::EffectsBatch& b, const MessagePlan& plan, std::string* out) {
  put_count(out, 0x08, b.shard_id());
  put_text(out, 0x12, b.request_id());
  put_interned(out, 0x1A, b.interned());
  const FieldPlan& effects = plan.fields[3];
  for (const v1::Effect& e : b.effects()) put_sub_message(out, effects, e);
  put_interned(out, 0x2A, b.interned_etypes());
  put_count(out, 0x30, static_cast<uint64_t>(b.created_at_us()));
  // Enum numbers are sign-extended, as int32 values are.
  put_count(out, 0x38, static_cast<uint64_t>(static_cast<int64_t>(b.write_origin())));
}

void encode_message(const pb::Message& m, const MessagePlan& plan, std::string* out) {
  // A message built over the same descriptor by a dynamic factory has no generated accessors and
  // takes the walk.
  if (plan.pvalue) {
    if (const auto* v = generated<v1::PValue>(m)) {
      encode_pvalue(*v, plan, out);
      return;
    }
  }
  if (plan.coherence_counters) {
    if (const auto* c = generated<v1::CoherenceCounters>(m)) {
      encode_coherence_counters(*c, out);
      return;
    }
  }
  if (plan.node_record) {
    if (const auto* n = generated<v1::NodeRecord>(m)) {
      encode_node_record(*n, plan, out);
      return;
    }
  }
  if (plan.effect) {
    // The other operations are walked as any message.
    if (const auto* e = generated<v1::Effect>(m); e != nullptr && e->has_put_node()) {
      put_sub_message(out, plan.fields[0], e->put_node());
      return;
    }
  }
  if (plan.effects_batch) {
    if (const auto* b = generated<v1::EffectsBatch>(m)) {
      encode_effects_batch(*b, plan, out);
      return;
    }
  }
  const pb::Reflection* r = m.GetReflection();
  // The set arm of each oneof, asked once: a choice of many arms (an effect's operation) would
  // otherwise ask every arm whether it is the one.
  constexpr size_t kInlineOneofs = 8;
  const FD* inline_active[kInlineOneofs];
  std::vector<const FD*> many;
  const FD** active = inline_active;
  if (plan.oneofs.size() > kInlineOneofs) {
    many.resize(plan.oneofs.size());
    active = many.data();
  }
  for (size_t i = 0; i < plan.oneofs.size(); ++i) {
    active[i] = r->GetOneofFieldDescriptor(m, plan.oneofs[i]);
  }
  for (const FieldPlan& fp : plan.fields) {
    switch (fp.shape) {
      case FieldPlan::Shape::Group:
        continue;
      case FieldPlan::Shape::Map:
        put_map_field(out, m, r, fp);
        continue;
      case FieldPlan::Shape::Repeated:
        put_repeated(out, m, r, fp);
        continue;
      case FieldPlan::Shape::Singular:
        break;
    }
    // Explicit presence (optional scalars, oneof cases, sub-messages): written whenever present.
    // Implicit presence: written when not the default.
    if (fp.oneof >= 0) {
      if (active[fp.oneof] != fp.f) continue;
    } else if (fp.explicit_presence && !r->HasField(m, fp.f)) {
      continue;
    }
    put_singular(out, m, r, fp);
  }
}

void encode_message(const pb::Message& m, std::string* out) {
  encode_message(m, plan_of(m.GetDescriptor()), out);
}

// --- decoder ----------------------------------------------------------------------------------

using Result = common::Status<CodecError>;

std::unexpected<CodecError> fail(CodecError::Kind k, std::string detail = {}) {
  return std::unexpected(CodecError(k, std::move(detail)));
}

// The name of a (message, field) pair on an error path. A field of a oneof is named by its oneof:
// the arms of one choice share one name.
std::string frame_of(const FD* f) {
  const pb::OneofDescriptor* oneof = f->real_containing_oneof();
  return fmt::format("{}.{}", f->containing_type()->name(),
                     oneof != nullptr ? oneof->name() : f->name());
}

std::unexpected<CodecError> with_frame(CodecError e, const FD* f) {
  e.add_outer(frame_of(f));
  return std::unexpected(std::move(e));
}

class Decoder {
 public:
  explicit Decoder(int budget) : budget_(budget) {}

  // Parses [p, end) into m, merging into what m already holds.
  Result parse(const uint8_t*& p, const uint8_t* end, pb::Message* m) {
    return parse(p, end, m, plan_of(m->GetDescriptor()));
  }

  Result parse(const uint8_t*& p, const uint8_t* end, pb::Message* m, const MessagePlan& plan) {
    if (plan.node_record) {
      if (auto* n = generated<v1::NodeRecord>(m)) return parse_node(p, end, n, plan);
    }
    if (plan.coherence_counters) {
      if (auto* c = generated<v1::CoherenceCounters>(m)) return parse_counters(p, end, c, plan);
    }
    if (plan.pvalue) {
      if (auto* v = generated<v1::PValue>(m)) return parse_pvalue(p, end, v, plan);
    }
    if (plan.effect) {
      if (auto* e = generated<v1::Effect>(m)) return parse_effect(p, end, e, plan);
    }
    if (plan.effects_batch) {
      if (auto* b = generated<v1::EffectsBatch>(m)) return parse_batch(p, end, b, plan);
    }
    const pb::Reflection* r = m->GetReflection();
    std::vector<const FD*> touched_maps;
    Result done = for_each_field(p, end, plan, [&](const FieldPlan& fp, WireType wt) -> Result {
      if (auto rr = read_field(p, end, m, r, fp, wt); !rr) return rr;
      if (fp.shape == FieldPlan::Shape::Map &&
          std::find(touched_maps.begin(), touched_maps.end(), fp.f) == touched_maps.end()) {
        touched_maps.push_back(fp.f);
      }
      return {};
    });
    if (!done) return done;
    for (const FD* f : touched_maps) keep_last_of_equal_keys(m, r, f);
    return {};
  }

 private:
  // The loop over a message's fields that every decode shares: each field the plan knows goes to
  // `read(field plan, wire type)` once its wire type is checked, unknown and group fields are
  // skipped, and an error that `read` returns is framed with its field.
  template <typename Read>
  [[gnu::always_inline]] inline Result for_each_field(const uint8_t*& p, const uint8_t* end,
                                                      const MessagePlan& plan, Read&& read) {
    while (p < end) {
      uint32_t number, wt;
      // Most keys are one byte of a valid field number and wire type; any other key, valid or
      // not, is read and checked by read_key.
      if (const uint32_t k = *p; k < 0x80 && (k & 7) <= kFixed32 && (k >> 3) != 0) {
        number = k >> 3;
        wt = k & 7;
        ++p;
      } else if (auto rr = read_key(p, end, &number, &wt); !rr) {
        return rr;
      }
      // An end-group key only closes a group that is being skipped.
      if (wt == kEndGroup) return fail(CodecError::Kind::UnexpectedEndGroup);
      const FieldPlan* fp = plan.find(number);
      // Group fields do not exist in the proto3 schemas this codec serves.
      if (fp == nullptr || fp->shape == FieldPlan::Shape::Group) {
        if (auto rr = skip_field(p, end, number, wt); !rr) return rr;
        continue;
      }
      if (!wire_type_fits(*fp, wt)) {
        return with_frame(CodecError::wrong_wire_type(wt, fp->wt), fp->f);
      }
      Result rr = read(*fp, static_cast<WireType>(wt));
      if (!rr) return with_frame(std::move(rr.error()), fp->f);
    }
    return {};
  }

  int budget_;

  static Result read_varint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
    // Most varints of a record (keys, lengths, small numbers) are one byte.
    if (p < end && *p < 0x80) {
      *v = *p++;
      return {};
    }
    auto got = common::decode_varint64({p, static_cast<size_t>(end - p)});
    if (!got) {
      // Distinguish running out of input from a varint that is too long.
      size_t avail = static_cast<size_t>(end - p);
      size_t i = 0;
      while (i < avail && i < common::kMaxVarint64Len && (p[i] & 0x80) != 0) ++i;
      if (i == avail && i < common::kMaxVarint64Len) return fail(CodecError::Kind::Truncated);
      return fail(CodecError::Kind::BadVarint);
    }
    *v = got->value;
    p += got->len;
    return {};
  }

  // Reads one key and checks it: at most 32 bits written in at most five bytes, a wire type from
  // 0 to 5, a field number other than 0. Protobuf's own parser reads a key from five bytes at
  // most; accepting a key padded beyond that with empty groups would make the two disagree on
  // which bytes are a message.
  static Result read_key(const uint8_t*& p, const uint8_t* end, uint32_t* number, uint32_t* wt) {
    constexpr ptrdiff_t kMaxKeyLen = 5;
    const uint8_t* start = p;
    uint64_t key = 0;
    if (auto rr = read_varint(p, end, &key); !rr) return rr;
    if (key > 0xFFFFFFFFULL) return fail(CodecError::Kind::InvalidKey, std::to_string(key));
    if (p - start > kMaxKeyLen) return fail(CodecError::Kind::BadVarint);
    *wt = static_cast<uint32_t>(key & 7);
    *number = static_cast<uint32_t>(key >> 3);
    if (*wt > kFixed32) return fail(CodecError::Kind::InvalidWireType, std::to_string(*wt));
    if (*number == 0) return fail(CodecError::Kind::InvalidTag);
    return {};
  }

  // Reads a length prefix; the bytes it announces must lie within [p, end).
  static Result read_length(const uint8_t*& p, const uint8_t* end, size_t* len) {
    uint64_t v = 0;
    // Most lengths are one byte, read here rather than through read_varint's checks.
    if (p < end && *p < 0x80) {
      v = *p++;
    } else if (auto rr = read_varint(p, end, &v); !rr) {
      return rr;
    }
    if (v > static_cast<uint64_t>(end - p)) return fail(CodecError::Kind::LengthExceeded);
    *len = static_cast<size_t>(v);
    return {};
  }

  static bool wire_type_fits(const FieldPlan& fp, uint32_t wt) {
    if (wt == fp.wt) return true;
    // Repeated numeric fields are read packed or unpacked, whatever the schema writes.
    return wt == kLen && fp.packable;
  }

  Result enter() {
    if (budget_ <= 0) return fail(CodecError::Kind::RecursionLimit);
    --budget_;
    return {};
  }

  Result skip_field(const uint8_t*& p, const uint8_t* end, uint32_t number, uint32_t wt) {
    switch (wt) {
      case kVarint: {
        uint64_t v = 0;
        return read_varint(p, end, &v);
      }
      case kFixed64:
        if (end - p < 8) return fail(CodecError::Kind::Truncated);
        p += 8;
        return {};
      case kFixed32:
        if (end - p < 4) return fail(CodecError::Kind::Truncated);
        p += 4;
        return {};
      case kLen: {
        size_t len;
        if (auto rr = read_length(p, end, &len); !rr) return rr;
        p += len;
        return {};
      }
      case kStartGroup: {
        // A group is a nested message: it costs budget like one.
        if (auto rr = enter(); !rr) return rr;
        while (true) {
          if (p >= end) return fail(CodecError::Kind::Truncated);
          uint32_t inner_number, inner_wt;
          if (auto rr = read_key(p, end, &inner_number, &inner_wt); !rr) return rr;
          if (inner_wt == kEndGroup) {
            if (inner_number != number) return fail(CodecError::Kind::UnexpectedEndGroup);
            ++budget_;
            return {};
          }
          if (auto rr = skip_field(p, end, inner_number, inner_wt); !rr) return rr;
        }
      }
      default:
        return fail(CodecError::Kind::UnexpectedEndGroup);
    }
  }

  // Reads one length-delimited sub-message with `inner(q, run end)`, which costs budget as any
  // nested message does.
  template <typename Inner>
  Result read_nested(const uint8_t*& p, const uint8_t* end, Inner&& inner) {
    size_t len;
    if (auto rr = read_length(p, end, &len); !rr) return rr;
    if (auto rr = enter(); !rr) return rr;
    const uint8_t* q = p;
    Result rr = inner(q, p + len);
    ++budget_;
    if (!rr) return rr;
    p += len;
    return {};
  }

  Result read_sub_message(const uint8_t*& p, const uint8_t* end, pb::Message* child,
                          const MessagePlan& plan) {
    return read_nested(p, end, [&](const uint8_t*& q, const uint8_t* run_end) {
      return parse(q, run_end, child, plan);
    });
  }

  // A string field's bytes, checked to be UTF-8.
  static Result read_text(const uint8_t*& p, const uint8_t* end, std::string* s) {
    size_t len;
    if (auto rr = read_length(p, end, &len); !rr) return rr;
    const auto* text = reinterpret_cast<const char*>(p);
    if (!is_valid_utf8({text, len})) return fail(CodecError::Kind::InvalidUtf8);
    s->assign(text, len);
    p += len;
    return {};
  }

  // One entry of a string-keyed map read straight into the generated map: the same keys, checks
  // and errors as an entry message read by parse, and as there a later entry replaces an earlier
  // one with the same key. `read_value(q, end, value field, wire type, &value)` reads the value.
  template <typename V, typename ReadValue>
  Result read_map_entry(const uint8_t*& p, const uint8_t* end, pb::Map<std::string, V>* map,
                        const MessagePlan& entry_plan, ReadValue&& read_value) {
    std::string key;
    V value{};
    Result rr = read_nested(p, end, [&](const uint8_t*& q, const uint8_t* run_end) {
      return for_each_field(q, run_end, entry_plan, [&](const FieldPlan& fp, WireType wt) {
        if (fp.number == 1) return read_text(q, run_end, &key);
        return read_value(q, run_end, fp, wt, &value);
      });
    });
    if (!rr) return rr;
    (*map)[std::move(key)] = std::move(value);
    return {};
  }

  Result read_interned_entry(const uint8_t*& p, const uint8_t* end,
                             pb::Map<std::string, uint32_t>* map, const MessagePlan& entry_plan) {
    return read_map_entry(p, end, map, entry_plan,
                          [](const uint8_t*& q, const uint8_t* run_end, const FieldPlan&,
                             WireType wt, uint32_t* value) -> Result {
                            uint64_t v = 0;
                            if (auto rr = read_numeric(q, run_end, wt, &v); !rr) return rr;
                            *value = static_cast<uint32_t>(v);
                            return {};
                          });
  }

  Result read_attribute_entry(const uint8_t*& p, const uint8_t* end,
                              pb::Map<std::string, v1::PValue>* map,
                              const MessagePlan& entry_plan) {
    return read_map_entry(
        p, end, map, entry_plan,
        [this](const uint8_t*& q, const uint8_t* run_end, const FieldPlan& fp, WireType,
               v1::PValue* value) { return read_sub_message(q, run_end, value, child_plan(fp)); });
  }

  // The loop of parse for an effects batch: its own fields set through the generated accessors,
  // its interned names read straight into their maps, each effect read by parse.
  Result parse_batch(const uint8_t*& p, const uint8_t* end, v1::EffectsBatch* b,
                     const MessagePlan& plan) {
    return for_each_field(p, end, plan, [&](const FieldPlan& fp, WireType wt) -> Result {
      switch (fp.number) {
        case 1: {
          uint64_t v = 0;
          if (auto rr = read_varint(p, end, &v); !rr) return rr;
          b->set_shard_id(static_cast<uint32_t>(v));
          return {};
        }
        case 2: {
          size_t len;
          if (auto rr = read_length(p, end, &len); !rr) return rr;
          b->set_request_id(reinterpret_cast<const char*>(p), len);
          p += len;
          return {};
        }
        case 3:
          return read_interned_entry(p, end, b->mutable_interned(), child_plan(fp));
        case 4:
          return read_sub_message(p, end, b->add_effects(), child_plan(fp));
        case 5:
          return read_interned_entry(p, end, b->mutable_interned_etypes(), child_plan(fp));
        case 6: {
          uint64_t v = 0;
          if (auto rr = read_varint(p, end, &v); !rr) return rr;
          b->set_created_at_us(static_cast<int64_t>(v));
          return {};
        }
        default:
          return read_field(p, end, b, b->GetReflection(), fp, wt);
      }
    });
  }

  // The loop of parse for an effect: a node record is read into put_node directly, any other
  // operation as parse reads it.
  Result parse_effect(const uint8_t*& p, const uint8_t* end, v1::Effect* e,
                      const MessagePlan& plan) {
    return for_each_field(p, end, plan, [&](const FieldPlan& fp, WireType wt) -> Result {
      if (fp.number == 1) return read_sub_message(p, end, e->mutable_put_node(), child_plan(fp));
      return read_field(p, end, e, e->GetReflection(), fp, wt);
    });
  }

  // The loop of parse for a property value, the scalar and text cases set through the generated
  // accessors (each replaces the case set before it); lists and maps as parse reads them.
  Result parse_pvalue(const uint8_t*& p, const uint8_t* end, v1::PValue* v,
                      const MessagePlan& plan) {
    return for_each_field(p, end, plan, [&](const FieldPlan& fp, WireType wt) -> Result {
      switch (fp.number) {
        case 5: {
          size_t len;
          if (auto rr = read_length(p, end, &len); !rr) return rr;
          const auto* text = reinterpret_cast<const char*>(p);
          if (!is_valid_utf8({text, len})) return fail(CodecError::Kind::InvalidUtf8);
          p += len;
          v->set_string_value(text, len);
          return {};
        }
        case 7:
        case 8:
          return read_field(p, end, v, v->GetReflection(), fp, wt);
        default:
          break;
      }
      uint64_t x = 0;
      if (auto rr = read_numeric(p, end, wt, &x); !rr) return rr;
      switch (fp.number) {
        case 1:
          v->set_null_value(x != 0);
          break;
        case 2:
          v->set_bool_value(x != 0);
          break;
        case 3:
          v->set_int_value(static_cast<int64_t>(x));
          break;
        case 4:
          v->set_float_value(std::bit_cast<double>(x));
          break;
        default:
          v->set_timestamp_us(static_cast<int64_t>(x));
          break;
      }
      return {};
    });
  }

  static void set_numeric(pb::Message* m, const pb::Reflection* r, const FieldPlan& fp,
                          uint64_t v) {
    const FD* f = fp.f;
    bool rep = fp.shape == FieldPlan::Shape::Repeated;
    switch (fp.type) {
      case FD::TYPE_DOUBLE: {
        double x = std::bit_cast<double>(v);
        rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
        break;
      }
      case FD::TYPE_FLOAT: {
        float x = std::bit_cast<float>(static_cast<uint32_t>(v));
        rep ? r->AddFloat(m, f, x) : r->SetFloat(m, f, x);
        break;
      }
      case FD::TYPE_INT64:
      case FD::TYPE_SFIXED64: {
        auto x = static_cast<int64_t>(v);
        rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
        break;
      }
      case FD::TYPE_SINT64: {
        int64_t x = common::zigzag_decode(v);
        rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
        break;
      }
      case FD::TYPE_UINT64:
      case FD::TYPE_FIXED64:
        rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
        break;
      case FD::TYPE_INT32:
      case FD::TYPE_SFIXED32: {
        auto x = static_cast<int32_t>(static_cast<uint32_t>(v));
        rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
        break;
      }
      case FD::TYPE_SINT32: {
        int32_t x = unzigzag32(static_cast<uint32_t>(v));
        rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
        break;
      }
      case FD::TYPE_UINT32:
      case FD::TYPE_FIXED32: {
        auto x = static_cast<uint32_t>(v);
        rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
        break;
      }
      case FD::TYPE_BOOL:
        rep ? r->AddBool(m, f, v != 0) : r->SetBool(m, f, v != 0);
        break;
      case FD::TYPE_ENUM: {
        // Open enums: a number outside the declared values is kept as it is.
        auto x = static_cast<int32_t>(static_cast<uint32_t>(v));
        rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
        break;
      }
      default:
        break;
    }
  }

  static Result read_numeric(const uint8_t*& p, const uint8_t* end, WireType wt, uint64_t* v) {
    switch (wt) {
      case kFixed64: {
        if (end - p < 8) return fail(CodecError::Kind::Truncated);
        *v = common::get_le64(p);
        p += 8;
        return {};
      }
      case kFixed32: {
        if (end - p < 4) return fail(CodecError::Kind::Truncated);
        *v = common::get_le32(p);
        p += 4;
        return {};
      }
      default:
        return read_varint(p, end, v);
    }
  }

  Result read_field(const uint8_t*& p, const uint8_t* end, pb::Message* m, const pb::Reflection* r,
                    const FieldPlan& fp, WireType wt) {
    const FD* f = fp.f;
    const bool repeated = fp.shape != FieldPlan::Shape::Singular;
    switch (fp.cpp) {
      case FD::CPPTYPE_MESSAGE: {
        pb::Message* child = repeated ? r->AddMessage(m, f) : r->MutableMessage(m, f);
        return read_sub_message(p, end, child, child_plan(fp));
      }
      case FD::CPPTYPE_STRING: {
        size_t len;
        if (auto rr = read_length(p, end, &len); !rr) return rr;
        std::string s(reinterpret_cast<const char*>(p), len);
        if (fp.type == FD::TYPE_STRING && !is_valid_utf8(s)) {
          return fail(CodecError::Kind::InvalidUtf8);
        }
        p += len;
        if (repeated) {
          r->AddString(m, f, std::move(s));
        } else {
          r->SetString(m, f, std::move(s));
        }
        return {};
      }
      default:
        break;
    }
    WireType element_wt = fp.wt;
    if (wt == kLen && element_wt != kLen) {
      // A packed run.
      size_t len;
      if (auto rr = read_length(p, end, &len); !rr) return rr;
      const uint8_t* q = p;
      const uint8_t* run_end = p + len;
      // A run whose length is no multiple of the element width ends inside its last element,
      // which read_numeric reports as running out of bytes.
      while (q < run_end) {
        uint64_t v = 0;
        if (auto rr = read_numeric(q, run_end, element_wt, &v); !rr) return rr;
        set_numeric(m, r, fp, v);
      }
      p = run_end;
      return {};
    }
    uint64_t v = 0;
    if (auto rr = read_numeric(p, end, wt, &v); !rr) return rr;
    set_numeric(m, r, fp, v);
    return {};
  }

  // The loop of parse for a node record: the same keys, checks and errors, with the seven plain
  // fields set through the generated accessors and the attributes read straight into their map.
  Result parse_node(const uint8_t*& p, const uint8_t* end, v1::NodeRecord* n,
                    const MessagePlan& plan) {
    return for_each_field(p, end, plan, [&](const FieldPlan& fp, WireType wt) -> Result {
      return read_node_field(p, end, n, fp, wt);
    });
  }

  // The loop of parse for the coherence counters, every field a number set directly.
  Result parse_counters(const uint8_t*& p, const uint8_t* end, v1::CoherenceCounters* c,
                        const MessagePlan& plan) {
    return for_each_field(p, end, plan, [&](const FieldPlan& fp, WireType wt) -> Result {
      uint64_t v = 0;
      if (auto rr = read_numeric(p, end, wt, &v); !rr) return rr;
      switch (fp.number) {
        case 1:
          c->set_node_count(v);
          break;
        case 2:
          c->set_orphan_count(v);
          break;
        case 3:
          c->set_contradiction_count(v);
          break;
        case 4:
          c->set_duplication_count(v);
          break;
        case 5:
          c->set_conf_mean(std::bit_cast<double>(v));
          break;
        case 6:
          c->set_conf_m2(std::bit_cast<double>(v));
          break;
        default:
          c->set_conf_n(v);
          break;
      }
      return {};
    });
  }

  Result read_node_field(const uint8_t*& p, const uint8_t* end, v1::NodeRecord* n,
                         const FieldPlan& fp, WireType wt) {
    switch (fp.number) {
      case 2: {
        if (wt == kLen) {
          size_t len;
          if (auto rr = read_length(p, end, &len); !rr) return rr;
          const uint8_t* q = p;
          const uint8_t* run_end = p + len;
          while (q < run_end) {
            uint64_t v = 0;
            if (auto rr = read_varint(q, run_end, &v); !rr) return rr;
            n->add_labels(static_cast<uint32_t>(v));
          }
          p = run_end;
          return {};
        }
        uint64_t v = 0;
        if (auto rr = read_varint(p, end, &v); !rr) return rr;
        n->add_labels(static_cast<uint32_t>(v));
        return {};
      }
      case 6: {
        uint64_t v = 0;
        if (auto rr = read_varint(p, end, &v); !rr) return rr;
        n->set_created_at_us(static_cast<int64_t>(v));
        return {};
      }
      case 8:
        return read_attribute_entry(p, end, n->mutable_attributes(), child_plan(fp));
      default:
        break;
    }
    size_t len;
    if (auto rr = read_length(p, end, &len); !rr) return rr;
    const auto* text = reinterpret_cast<const char*>(p);
    if (fp.type == FD::TYPE_STRING && !is_valid_utf8({text, len})) {
      return fail(CodecError::Kind::InvalidUtf8);
    }
    p += len;
    // Assigned into the field's own string: the setters taking bytes and a length build a
    // temporary string first and copy it.
    switch (fp.number) {
      case 1:
        n->mutable_uuid()->assign(text, len);
        break;
      case 3:
        n->mutable_name()->assign(text, len);
        break;
      case 4:
        n->mutable_group_id()->assign(text, len);
        break;
      case 5:
        n->mutable_acl_tag()->assign(text, len);
        break;
      default:
        n->mutable_summary()->assign(text, len);
        break;
    }
    return {};
  }

  // A later map entry replaces an earlier one with the same key.
  static void keep_last_of_equal_keys(pb::Message* m, const pb::Reflection* r, const FD* f) {
    int n = r->FieldSize(*m, f);
    if (n < 2) return;
    const FD* key = f->message_type()->map_key();
    std::vector<std::string> keys;
    keys.reserve(n);
    std::unordered_map<std::string, int> last;
    for (int i = 0; i < n; ++i) {
      keys.push_back(map_key_order_bytes(r->GetRepeatedMessage(*m, f, i), key));
      last[keys.back()] = i;
    }
    if (static_cast<int>(last.size()) == n) return;
    int w = 0;
    for (int i = 0; i < n; ++i) {
      if (last[keys[i]] != i) continue;
      if (w != i) r->SwapElements(m, f, w, i);
      ++w;
    }
    for (int i = w; i < n; ++i) r->RemoveLast(m, f);
  }
};

}  // namespace

// --- public entry points ----------------------------------------------------------------------

void encode_canonical_to(const pb::Message& m, std::string* out) { encode_message(m, out); }

std::string encode_canonical(const pb::Message& m) {
  std::string out;
  encode_message(m, &out);
  return out;
}

size_t canonical_size(const pb::Message& m) { return encode_canonical(m).size(); }

common::Status<CodecError> decode_canonical(std::string_view bytes, pb::Message* out) {
  out->Clear();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  Decoder dec(kDecodeRecursionBudget);
  Result rr = dec.parse(p, p + bytes.size(), out);
  if (!rr) out->Clear();
  return rr;
}

common::Status<CodecError> merge_canonical(std::string_view bytes, pb::Message* out) {
  std::unique_ptr<pb::Message> tmp(out->New());
  tmp->CopyFrom(*out);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  Decoder dec(kDecodeRecursionBudget);
  Result rr = dec.parse(p, p + bytes.size(), tmp.get());
  if (!rr) return rr;
  out->GetReflection()->Swap(out, tmp.get());
  return {};
}

}  // namespace kelvarin::proto

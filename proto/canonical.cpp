#include "proto/canonical.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/coding.h"
#include "common/text.h"
#include "common/varint.h"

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

void put_tag(std::string* out, int number, WireType wt) {
  common::put_varint64(*out, (static_cast<uint64_t>(number) << 3) | wt);
}

uint32_t zigzag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
int32_t unzigzag32(uint32_t v) {
  return static_cast<int32_t>(v >> 1) ^ -static_cast<int32_t>(v & 1);
}

// The wire value of a numeric field (singular when index < 0), as the bits the wire carries.
uint64_t numeric_bits(const pb::Reflection* r, const pb::Message& m, const FD* f, int index) {
  bool rep = index >= 0;
  switch (f->type()) {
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
bool numeric_is_default(const pb::Reflection* r, const pb::Message& m, const FD* f) {
  switch (f->type()) {
    case FD::TYPE_DOUBLE:
      return r->GetDouble(m, f) == 0.0;
    case FD::TYPE_FLOAT:
      return r->GetFloat(m, f) == 0.0f;
    default:
      return numeric_bits(r, m, f, -1) == 0;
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

// What the encoder needs of one declared field, read once from its descriptor: the descriptor's
// accessors are not free, and a message visits every declared field on every encode.
struct FieldPlan {
  enum class Shape : uint8_t { Skip, Map, Repeated, Singular };
  const FD* f = nullptr;
  Shape shape = Shape::Skip;
  FD::CppType cpp = FD::CPPTYPE_INT32;
  bool explicit_presence = false;
  // The null case of a property value (see put_singular).
  bool null_case = false;
  // The oneof the field is a case of (not the synthetic one of an optional field), or none.
  const pb::OneofDescriptor* oneof = nullptr;
};

bool is_null_case(const FD* f) {
  return f->type() == FD::TYPE_BOOL && f->containing_oneof() != nullptr &&
         f->full_name() == "kelvarin.v1.PValue.null_value";
}

// The declared fields of d in ascending number. Descriptors live as long as the process, so the
// plan is made once per thread and message type.
const std::vector<FieldPlan>& fields_by_number(const pb::Descriptor* d) {
  thread_local const pb::Descriptor* last = nullptr;
  thread_local const std::vector<FieldPlan>* last_plan = nullptr;
  if (d == last) return *last_plan;
  thread_local std::unordered_map<const pb::Descriptor*, std::vector<FieldPlan>> cache;
  auto [it, inserted] = cache.try_emplace(d);
  std::vector<FieldPlan>& plan = it->second;
  if (inserted) {
    plan.reserve(static_cast<size_t>(d->field_count()));
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      FieldPlan fp;
      fp.f = f;
      fp.cpp = f->cpp_type();
      // Group fields do not exist in the proto3 schemas this codec serves.
      if (f->type() == FD::TYPE_GROUP) {
        fp.shape = FieldPlan::Shape::Skip;
      } else if (f->is_map()) {
        fp.shape = FieldPlan::Shape::Map;
      } else if (f->is_repeated()) {
        fp.shape = FieldPlan::Shape::Repeated;
      } else {
        fp.shape = FieldPlan::Shape::Singular;
        fp.explicit_presence = f->has_presence();
        fp.null_case = is_null_case(f);
        fp.oneof = f->real_containing_oneof();
      }
      plan.push_back(fp);
    }
    std::sort(plan.begin(), plan.end(),
              [](const FieldPlan& a, const FieldPlan& b) { return a.f->number() < b.f->number(); });
  }
  last = d;
  last_plan = &plan;
  return plan;
}

// --- encoder ----------------------------------------------------------------------------------

void encode_message(const pb::Message& m, std::string* out);

// Writes one length-delimited sub-message: the child is encoded in place after the tag and its
// length is inserted in front of it afterwards.
void put_sub_message(std::string* out, int number, const pb::Message& child) {
  put_tag(out, number, kLen);
  size_t start = out->size();
  encode_message(child, out);
  uint64_t len = out->size() - start;
  uint8_t buf[common::kMaxVarint64Len];
  size_t n = common::encode_varint64(buf, len);
  out->insert(start, reinterpret_cast<const char*>(buf), n);
}

void put_len_bytes(std::string* out, int number, std::string_view bytes) {
  put_tag(out, number, kLen);
  common::put_varint64(*out, bytes.size());
  out->append(bytes);
}

// One map entry: the key when it is not the default, the value when it is not the default (a
// message value that encodes to nothing is left out).
void put_map_entry(std::string* out, int number, const pb::Message& entry) {
  const pb::Descriptor* d = entry.GetDescriptor();
  const pb::Reflection* r = entry.GetReflection();
  put_tag(out, number, kLen);
  size_t start = out->size();
  for (const FD* f : {d->map_key(), d->map_value()}) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = r->GetStringReference(entry, f, &scratch);
        if (!s.empty()) put_len_bytes(out, f->number(), s);
        break;
      }
      case FD::CPPTYPE_MESSAGE: {
        size_t before = out->size();
        put_sub_message(out, f->number(), r->GetMessage(entry, f));
        // Tag 0x12 and a zero length: the value is its default, leave it out.
        if (out->size() == before + 2) out->resize(before);
        break;
      }
      default:
        if (!numeric_is_default(r, entry, f)) {
          WireType wt = wire_type_of(f->type());
          put_tag(out, f->number(), wt);
          put_numeric_payload(out, wt, numeric_bits(r, entry, f, -1));
        }
        break;
    }
  }
  uint64_t len = out->size() - start;
  uint8_t buf[common::kMaxVarint64Len];
  size_t n = common::encode_varint64(buf, len);
  out->insert(start, reinterpret_cast<const char*>(buf), n);
}

void put_map_field(std::string* out, const pb::Message& m, const pb::Reflection* r, const FD* f) {
  int n = r->FieldSize(m, f);
  if (n == 0) return;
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
    put_map_entry(out, f->number(), r->GetRepeatedMessage(m, f, order[i].second));
  }
}

void put_repeated(std::string* out, const pb::Message& m, const pb::Reflection* r, const FD* f) {
  int n = r->FieldSize(m, f);
  if (n == 0) return;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_MESSAGE:
      for (int i = 0; i < n; ++i) put_sub_message(out, f->number(), r->GetRepeatedMessage(m, f, i));
      return;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      for (int i = 0; i < n; ++i) {
        put_len_bytes(out, f->number(), r->GetRepeatedStringReference(m, f, i, &scratch));
      }
      return;
    }
    default:
      break;
  }
  WireType wt = wire_type_of(f->type());
  if (!f->is_packed()) {
    for (int i = 0; i < n; ++i) {
      put_tag(out, f->number(), wt);
      put_numeric_payload(out, wt, numeric_bits(r, m, f, i));
    }
    return;
  }
  size_t len = 0;
  if (wt == kFixed32) {
    len = 4 * static_cast<size_t>(n);
  } else if (wt == kFixed64) {
    len = 8 * static_cast<size_t>(n);
  } else {
    for (int i = 0; i < n; ++i) len += common::varint64_len(numeric_bits(r, m, f, i));
  }
  put_tag(out, f->number(), kLen);
  common::put_varint64(*out, len);
  for (int i = 0; i < n; ++i) put_numeric_payload(out, wt, numeric_bits(r, m, f, i));
}

// `present` is whether a field of explicit presence is there (ignored for the others).
void put_singular(std::string* out, const pb::Message& m, const pb::Reflection* r,
                  const FieldPlan& fp, bool present) {
  const FD* f = fp.f;
  // Explicit presence (optional scalars, oneof cases, sub-messages): written whenever present.
  // Implicit presence: written when not the default.
  const bool explicit_presence = fp.explicit_presence;
  if (explicit_presence && !present) return;
  switch (fp.cpp) {
    case FD::CPPTYPE_MESSAGE:
      put_sub_message(out, f->number(), r->GetMessage(m, f));
      return;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = r->GetStringReference(m, f, &scratch);
      if (explicit_presence || !s.empty()) put_len_bytes(out, f->number(), s);
      return;
    }
    default: {
      if (!explicit_presence && numeric_is_default(r, m, f)) return;
      WireType wt = wire_type_of(f->type());
      put_tag(out, f->number(), wt);
      // The null case of a property value carries its meaning in the case alone: it is always
      // written as true, whatever was read.
      uint64_t bits = fp.null_case ? 1 : numeric_bits(r, m, f, -1);
      put_numeric_payload(out, wt, bits);
      return;
    }
  }
}

void encode_message(const pb::Message& m, std::string* out) {
  const pb::Reflection* r = m.GetReflection();
  // The case set in the oneof met last: its other cases need no look of their own.
  const pb::OneofDescriptor* oneof = nullptr;
  const FD* oneof_case = nullptr;
  for (const FieldPlan& fp : fields_by_number(m.GetDescriptor())) {
    switch (fp.shape) {
      case FieldPlan::Shape::Skip:
        break;
      case FieldPlan::Shape::Map:
        put_map_field(out, m, r, fp.f);
        break;
      case FieldPlan::Shape::Repeated:
        put_repeated(out, m, r, fp.f);
        break;
      case FieldPlan::Shape::Singular: {
        bool present = false;
        if (fp.oneof != nullptr) {
          if (fp.oneof != oneof) {
            oneof = fp.oneof;
            oneof_case = r->GetOneofFieldDescriptor(m, oneof);
          }
          present = oneof_case == fp.f;
        } else if (fp.explicit_presence) {
          present = r->HasField(m, fp.f);
        }
        put_singular(out, m, r, fp, present);
        break;
      }
    }
  }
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
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    std::vector<const FD*> touched_maps;
    while (p < end) {
      uint32_t number, wt;
      if (auto rr = read_key(p, end, &number, &wt); !rr) return rr;
      // An end-group key only closes a group that is being skipped.
      if (wt == kEndGroup) return fail(CodecError::Kind::UnexpectedEndGroup);
      const FD* f = d->FindFieldByNumber(static_cast<int>(number));
      // Group fields do not exist in the proto3 schemas this codec serves.
      if (f == nullptr || f->type() == FD::TYPE_GROUP) {
        if (auto rr = skip_field(p, end, number, wt); !rr) return rr;
        continue;
      }
      if (!wire_type_fits(f, wt)) {
        return with_frame(CodecError::wrong_wire_type(wt, wire_type_of(f->type())), f);
      }
      Result rr = read_field(p, end, m, r, f, static_cast<WireType>(wt));
      if (!rr) return with_frame(std::move(rr.error()), f);
      if (f->is_map() &&
          std::find(touched_maps.begin(), touched_maps.end(), f) == touched_maps.end()) {
        touched_maps.push_back(f);
      }
    }
    for (const FD* f : touched_maps) keep_last_of_equal_keys(m, r, f);
    return {};
  }

 private:
  int budget_;

  static Result read_varint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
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
    if (auto rr = read_varint(p, end, &v); !rr) return rr;
    if (v > static_cast<uint64_t>(end - p)) return fail(CodecError::Kind::LengthExceeded);
    *len = static_cast<size_t>(v);
    return {};
  }

  static bool is_packable(const FD* f) {
    return f->is_repeated() && f->cpp_type() != FD::CPPTYPE_STRING &&
           f->cpp_type() != FD::CPPTYPE_MESSAGE;
  }

  static bool wire_type_fits(const FD* f, uint32_t wt) {
    uint32_t expected = wire_type_of(f->type());
    if (wt == expected) return true;
    // Repeated numeric fields are read packed or unpacked, whatever the schema writes.
    return wt == kLen && is_packable(f);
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

  Result read_sub_message(const uint8_t*& p, const uint8_t* end, pb::Message* child) {
    size_t len;
    if (auto rr = read_length(p, end, &len); !rr) return rr;
    if (auto rr = enter(); !rr) return rr;
    const uint8_t* q = p;
    Result rr = parse(q, p + len, child);
    ++budget_;
    if (!rr) return rr;
    p += len;
    return {};
  }

  static void set_numeric(pb::Message* m, const pb::Reflection* r, const FD* f, uint64_t v) {
    bool rep = f->is_repeated();
    switch (f->type()) {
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
                    const FD* f, WireType wt) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_MESSAGE: {
        pb::Message* child = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
        return read_sub_message(p, end, child);
      }
      case FD::CPPTYPE_STRING: {
        size_t len;
        if (auto rr = read_length(p, end, &len); !rr) return rr;
        std::string s(reinterpret_cast<const char*>(p), len);
        if (f->type() == FD::TYPE_STRING && !is_valid_utf8(s)) {
          return fail(CodecError::Kind::InvalidUtf8);
        }
        p += len;
        if (f->is_repeated()) {
          r->AddString(m, f, std::move(s));
        } else {
          r->SetString(m, f, std::move(s));
        }
        return {};
      }
      default:
        break;
    }
    WireType element_wt = wire_type_of(f->type());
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
        set_numeric(m, r, f, v);
      }
      p = run_end;
      return {};
    }
    uint64_t v = 0;
    if (auto rr = read_numeric(p, end, wt, &v); !rr) return rr;
    set_numeric(m, r, f, v);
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

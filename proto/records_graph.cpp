/*
 * Converts schema maps and de-duplication entries to and from stored rows, and prints a record as
 * text through protobuf reflection. The fill functions clear their target first, so nothing from
 * earlier use survives. The printer is recursive: append_message walks the fields, append_value
 * prints one value and calls append_message again for a sub-message, and append_map prints keys
 * and values through append_value. They append to one string that record_display owns.
 */
#include "proto/records_graph.h"

#include <fmt/core.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/text.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::proto {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

SchemaAssignments load_schema_map(const v1::SchemaMap& stored) {
  SchemaAssignments out;
  // The stored maps go in before the legacy entries because insert() does not overwrite: with
  // Person 9 here and Person 7 in the legacy entries, 9 stays.
  out.labels.insert(stored.labels().begin(), stored.labels().end());
  out.etypes.insert(stored.etypes().begin(), stored.etypes().end());
  // Walk the legacy entries in key order; insert() keeps an existing label.
  std::map<std::string, uint32_t> legacy(stored.entries().begin(), stored.entries().end());
  for (const auto& [name, id] : legacy) {
    if (id >= kFirstCustomSchemaId) out.labels.insert({name, id});
  }
  return out;
}

void fill_schema_map(const SchemaAssignments& assignments, v1::SchemaMap* out) {
  out->Clear();
  out->mutable_labels()->insert(assignments.labels.begin(), assignments.labels.end());
  out->mutable_etypes()->insert(assignments.etypes.begin(), assignments.etypes.end());
}

int64_t dedup_expires_at_us(int64_t created_at_us) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Compared before adding, because signed overflow is undefined. The subtraction itself cannot
  // overflow, and negative times go straight on to the sum.
  if (created_at_us > kMax - kDedupTtlUs) return kMax;
  return created_at_us + kDedupTtlUs;
}

bool dedup_is_hit(const v1::DedupEntry& entry, int64_t created_at_us) {
  // For a batch created at 0, a retry at 86,399,999,999 is a hit and one at 86,400,000,000 is not.
  // There is no lower bound, so a retry stamped before the batch also hits.
  return created_at_us < entry.expires_at_us();
}

void fill_dedup_entry(uint64_t applied_index, uint32_t effects_applied, int64_t created_at_us,
                      v1::DedupEntry* out) {
  out->Clear();
  out->set_applied_index(applied_index);
  out->set_effects_applied(effects_applied);
  out->set_expires_at_us(dedup_expires_at_us(created_at_us));
}

namespace {

void append_bytes(std::string& out, std::string_view s) {
  out += "0x";
  // Without the cast a byte such as 0xee could be negative where char is signed, and would not
  // print as two plain hex digits.
  for (char c : s) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
}

void append_message(std::string& out, const pb::Message& m);

// One value of field f: the singular value when index < 0, else element index.
void append_value(std::string& out, const pb::Message& m, const FD* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  // The index has to match the field's kind: reflection's repeated getters reject a singular
  // field, and the singular getters a repeated one.
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      out += fmt::format("{}", rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FD::CPPTYPE_INT64:
      out += fmt::format("{}", rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FD::CPPTYPE_UINT32:
      out += fmt::format("{}", rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FD::CPPTYPE_UINT64:
      out += fmt::format("{}", rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FD::CPPTYPE_DOUBLE:
      out += fmt::format("{}", rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FD::CPPTYPE_FLOAT:
      out += fmt::format("{}", rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FD::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FD::CPPTYPE_ENUM: {
      int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // An open enum can hold a number its descriptor does not name; the lookup then returns null
      // and the number is shown.
      const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByNumber(v);
      if (ev != nullptr) {
        out += ev->name();
      } else {
        out += fmt::format("{}", v);
      }
      break;
    }
    case FD::CPPTYPE_STRING: {
      // Reflection may return a reference to scratch when the field is not held as a std::string,
      // so scratch has to live as long as s.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FD::TYPE_BYTES) {
        append_bytes(out, s);
      } else {
        common::append_quoted(out, s);
      }
      break;
    }
    case FD::CPPTYPE_MESSAGE:
      append_message(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

void append_map(std::string& out, const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  const FD* key = f->message_type()->map_key();
  const FD* value = f->message_type()->map_value();
  // Order the entries by their key: text keys by their raw bytes, numeric keys by value. The
  // shown form of a text key is quoted and escaped, which does not keep the byte order (a quote
  // or a control byte turns into a backslash sequence).
  std::vector<std::pair<std::string, int>> order;
  // Reflection presents a map as repeated entry messages. Each index is kept with its printed key,
  // so the entries are sorted without being copied.
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    const pb::Message& e = r->GetRepeatedMessage(m, f, i);
    std::string k;
    append_value(k, e, key, -1);
    order.emplace_back(std::move(k), i);
  }
  // The comparator reads the typed keys again, so 9 sorts before 10, which their printed text
  // would reverse.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const pb::Message& ea = r->GetRepeatedMessage(m, f, a.second);
    const pb::Message& eb = r->GetRepeatedMessage(m, f, b.second);
    const pb::Reflection* er = ea.GetReflection();
    switch (key->cpp_type()) {
      case FD::CPPTYPE_STRING:
        return er->GetString(ea, key) < er->GetString(eb, key);
      case FD::CPPTYPE_INT32:
        return er->GetInt32(ea, key) < er->GetInt32(eb, key);
      case FD::CPPTYPE_INT64:
        return er->GetInt64(ea, key) < er->GetInt64(eb, key);
      case FD::CPPTYPE_UINT32:
        return er->GetUInt32(ea, key) < er->GetUInt32(eb, key);
      case FD::CPPTYPE_UINT64:
        return er->GetUInt64(ea, key) < er->GetUInt64(eb, key);
      default:
        // Bool keys: "false" before "true".
        return a.first < b.first;
    }
  });
  out += "{";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += ", ";
    out += order[i].first;
    out += ": ";
    append_value(out, r->GetRepeatedMessage(m, f, order[i].second), value, -1);
  }
  out += "}";
}

void append_message(std::string& out, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  std::vector<const FD*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  // field(i) follows the order of declaration in the schema, which need not be the order of
  // numbers.
  std::sort(fields.begin(), fields.end(),
            [](const FD* a, const FD* b) { return a->number() < b->number(); });
  out += d->name();
  out += " {";
  bool first = true;
  std::vector<const pb::OneofDescriptor*> oneofs_seen;
  for (const FD* f : fields) {
    // The real_ variant leaves out the synthetic oneof behind a proto3 optional field, so such a
    // field goes on to the presence check below and is shown under its own name.
    const pb::OneofDescriptor* oneof = f->real_containing_oneof();
    if (oneof != nullptr) {
      // A oneof shows its set case, or its name as absent, once.
      if (std::find(oneofs_seen.begin(), oneofs_seen.end(), oneof) != oneofs_seen.end()) continue;
      const FD* set = r->GetOneofFieldDescriptor(m, oneof);
      // Skips without marking the oneof as seen, so the set case still prints at its own number.
      // With none set, the lowest-numbered case reaches the absent branch.
      if (set != nullptr && set != f) continue;
      oneofs_seen.push_back(oneof);
      out += first ? " " : ", ";
      first = false;
      if (set == nullptr) {
        out += fmt::format("{}: absent", oneof->name());
      } else {
        out += fmt::format("{}: ", f->name());
        append_value(out, m, f, -1);
      }
      continue;
    }
    out += first ? " " : ", ";
    first = false;
    out += f->name();
    out += ": ";
    if (f->is_map()) {
      append_map(out, m, f);
    } else if (f->is_repeated()) {
      out += "[";
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (i > 0) out += ", ";
        append_value(out, m, f, i);
      }
      out += "]";
    } else if (f->has_presence() && !r->HasField(m, f)) {
      out += "absent";
    } else {
      // Also reached by scalars without presence, which show their default, such as 0, since unset
      // and default cannot be told apart.
      append_value(out, m, f, -1);
    }
  }
  out += first ? "}" : " }";
}

}  // namespace

std::string record_display(const pb::Message& m) {
  std::string out;
  append_message(out, m);
  return out;
}

}  // namespace kelvarin::proto

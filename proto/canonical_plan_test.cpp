// The served codec (each message type planned once) against the plain reflection walk it replaced:
// random messages of the replicated schema must encode to the same bytes, and the same bytes,
// damaged or not, must decode to the same message or fail with the same error.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "proto/testutil/reference_codec.h"
#include "proto/testutil/wire.h"

namespace kelvarin::proto {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using testutil::spaced_hex;

class Filler {
 public:
  explicit Filler(uint64_t seed) : rng_(seed) {}

  // Sets a random subset of m's fields, sub-messages down to `depth` levels; repeated and map
  // fields get a few elements, map keys repeat now and then.
  void fill(pb::Message* m, int depth) {
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // An effect is mostly one operation: each arm of a large oneof is rarely tried.
      const bool in_oneof = f->real_containing_oneof() != nullptr;
      if (pick(in_oneof ? 8 : 3) != 0) continue;
      if (f->cpp_type() == FD::CPPTYPE_MESSAGE && depth <= 0) continue;
      if (f->is_repeated()) {
        const int n = static_cast<int>(pick(4));
        for (int k = 0; k < n; ++k) add_one(m, r, f, depth);
      } else {
        set_one(m, r, f, depth);
      }
    }
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }

  int64_t number() {
    switch (pick(6)) {
      case 0:
        return 0;
      case 1:
        return static_cast<int64_t>(pick(200));
      case 2:
        return -static_cast<int64_t>(pick(200));
      case 3:
        return std::numeric_limits<int64_t>::min();
      case 4:
        return std::numeric_limits<int64_t>::max();
      default:
        return static_cast<int64_t>(rng_());
    }
  }

  double real() {
    switch (pick(6)) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return std::numeric_limits<double>::quiet_NaN();
      case 3:
        return std::numeric_limits<double>::infinity();
      default:
        return static_cast<double>(number()) / 7.0;
    }
  }

  std::string text(bool utf8) {
    static const char* kWords[] = {"", "a", "b", "name", "g", "\xc3\xa9t\xc3\xa9", "zz"};
    if (utf8 || pick(2) == 0) return kWords[pick(std::size(kWords))];
    std::string s(pick(20), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  void set_one(pb::Message* m, const pb::Reflection* r, const FD* f, int depth) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        r->SetInt32(m, f, static_cast<int32_t>(number()));
        break;
      case FD::CPPTYPE_INT64:
        r->SetInt64(m, f, number());
        break;
      case FD::CPPTYPE_UINT32:
        r->SetUInt32(m, f, static_cast<uint32_t>(number()));
        break;
      case FD::CPPTYPE_UINT64:
        r->SetUInt64(m, f, static_cast<uint64_t>(number()));
        break;
      case FD::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, real());
        break;
      case FD::CPPTYPE_FLOAT:
        r->SetFloat(m, f, static_cast<float>(real()));
        break;
      case FD::CPPTYPE_BOOL:
        r->SetBool(m, f, pick(2) == 0);
        break;
      case FD::CPPTYPE_ENUM:
        r->SetEnumValue(m, f, static_cast<int>(pick(5)));
        break;
      case FD::CPPTYPE_STRING:
        r->SetString(m, f, text(f->type() == FD::TYPE_STRING));
        break;
      case FD::CPPTYPE_MESSAGE:
        fill(r->MutableMessage(m, f), depth - 1);
        break;
    }
  }

  void add_one(pb::Message* m, const pb::Reflection* r, const FD* f, int depth) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        r->AddInt32(m, f, static_cast<int32_t>(number()));
        break;
      case FD::CPPTYPE_INT64:
        r->AddInt64(m, f, number());
        break;
      case FD::CPPTYPE_UINT32:
        r->AddUInt32(m, f, static_cast<uint32_t>(number()));
        break;
      case FD::CPPTYPE_UINT64:
        r->AddUInt64(m, f, static_cast<uint64_t>(number()));
        break;
      case FD::CPPTYPE_DOUBLE:
        r->AddDouble(m, f, real());
        break;
      case FD::CPPTYPE_FLOAT:
        r->AddFloat(m, f, static_cast<float>(real()));
        break;
      case FD::CPPTYPE_BOOL:
        r->AddBool(m, f, pick(2) == 0);
        break;
      case FD::CPPTYPE_ENUM:
        r->AddEnumValue(m, f, static_cast<int>(pick(5)));
        break;
      case FD::CPPTYPE_STRING:
        r->AddString(m, f, text(f->type() == FD::TYPE_STRING));
        break;
      case FD::CPPTYPE_MESSAGE:
        // A map entry is a message too: its key and value are filled like any field, so equal
        // keys and default keys and values all occur.
        fill(r->AddMessage(m, f), depth - 1);
        break;
    }
  }

  std::mt19937_64 rng_;
};

std::vector<std::unique_ptr<pb::Message>> prototypes() {
  std::vector<std::unique_ptr<pb::Message>> out;
  out.push_back(std::make_unique<v1::EffectsBatch>());
  out.push_back(std::make_unique<v1::Effect>());
  out.push_back(std::make_unique<v1::NodeRecord>());
  out.push_back(std::make_unique<v1::EdgeRecord>());
  out.push_back(std::make_unique<v1::PValue>());
  out.push_back(std::make_unique<v1::CoherenceCounters>());
  out.push_back(std::make_unique<v1::CoherenceStats>());
  return out;
}

int iterations() {
  const char* env = std::getenv("KELVARIN_FUZZ_ITERATIONS");
  return env != nullptr ? std::atoi(env) : 400;
}

// Both decoders on the same bytes: the same outcome, the same error text and path, and on
// success messages that encode alike.
void expect_same_decode(const pb::Message& proto, const std::string& bytes) {
  std::unique_ptr<pb::Message> ours(proto.New());
  std::unique_ptr<pb::Message> plain(proto.New());
  auto a = decode_canonical(bytes, ours.get());
  auto b = testutil::reference_decode(bytes, plain.get());
  ASSERT_EQ(a.has_value(), b.has_value()) << proto.GetTypeName() << " " << spaced_hex(bytes);
  if (!a) {
    ASSERT_EQ(a.error().display(), b.error().display()) << spaced_hex(bytes);
    ASSERT_EQ(a.error().path(), b.error().path());
    ASSERT_EQ(a.error().kind(), b.error().kind());
    return;
  }
  ASSERT_EQ(spaced_hex(testutil::reference_encode(*ours)),
            spaced_hex(testutil::reference_encode(*plain)));
  // Field by field too: the encoding leaves out what the canonical form drops.
  ASSERT_EQ(ours->DebugString(), plain->DebugString()) << spaced_hex(bytes);
}

TEST(CanonicalPlan, RandomMessagesEncodeAsThePlainWalk) {
  Filler filler(0x706c616e);
  for (const auto& proto : prototypes()) {
    for (int it = 0; it < iterations(); ++it) {
      std::unique_ptr<pb::Message> m(proto->New());
      filler.fill(m.get(), 4);
      const std::string want = testutil::reference_encode(*m);
      std::string got = encode_canonical(*m);
      ASSERT_EQ(spaced_hex(got), spaced_hex(want)) << m->DebugString();
      EXPECT_EQ(canonical_size(*m), want.size());
      // Appending keeps what the buffer held.
      std::string appended = "xy";
      encode_canonical_to(*m, &appended);
      ASSERT_EQ(appended, "xy" + want);
      // The same content in a message of a dynamic factory, which has the descriptor of the
      // generated type but not its accessors (node records are written through those).
      pb::DynamicMessageFactory factory;
      std::unique_ptr<pb::Message> dynamic(factory.GetPrototype(m->GetDescriptor())->New());
      ASSERT_TRUE(dynamic->ParseFromString(m->SerializeAsString()));
      ASSERT_EQ(spaced_hex(encode_canonical(*dynamic)), spaced_hex(want)) << m->DebugString();
    }
  }
}

// Sub-messages whose length prefix takes one, two and three bytes, at the edges of each width.
TEST(CanonicalPlan, LengthPrefixesOfEveryWidth) {
  for (size_t name_len : {0, 100, 120, 127, 128, 200, 16000, 16400, 70000}) {
    v1::EffectsBatch batch;
    v1::NodeRecord* node = batch.add_effects()->mutable_put_node();
    node->set_uuid(std::string(16, 'u'));
    node->set_name(std::string(name_len, 'n'));
    (*node->mutable_attributes())["text"].set_string_value(std::string(name_len / 2, 's'));
    batch.add_effects()->mutable_delete_node();
    const std::string want = testutil::reference_encode(batch);
    ASSERT_EQ(spaced_hex(encode_canonical(batch)), spaced_hex(want)) << name_len;
    expect_same_decode(batch, want);
  }
}

// The content of a generated batch in a message of a dynamic factory, which has no generated
// accessors and so takes the walk.
std::unique_ptr<pb::Message> walked_copy(pb::DynamicMessageFactory* factory,
                                         const v1::EffectsBatch& batch) {
  std::unique_ptr<pb::Message> m(factory->GetPrototype(batch.GetDescriptor())->New());
  EXPECT_TRUE(m->ParseFromString(batch.SerializeAsString()));
  return m;
}

// The same bytes read into a generated batch and into a dynamic one: the same outcome, error text,
// path and kind, and on success the same content. The plain reference decoder agrees as well.
void expect_generated_decode_as_walk(const std::string& bytes) {
  pb::DynamicMessageFactory factory;
  v1::EffectsBatch generated;
  std::unique_ptr<pb::Message> walked(factory.GetPrototype(v1::EffectsBatch::descriptor())->New());
  auto a = decode_canonical(bytes, &generated);
  auto b = decode_canonical(bytes, walked.get());
  ASSERT_EQ(a.has_value(), b.has_value()) << spaced_hex(bytes);
  if (!a) {
    ASSERT_EQ(a.error().display(), b.error().display()) << spaced_hex(bytes);
    ASSERT_EQ(a.error().path(), b.error().path());
    ASSERT_EQ(a.error().kind(), b.error().kind());
  } else {
    ASSERT_EQ(spaced_hex(encode_canonical(generated)), spaced_hex(encode_canonical(*walked)));
    ASSERT_EQ(generated.DebugString(), walked->DebugString()) << spaced_hex(bytes);
  }
  expect_same_decode(v1::EffectsBatch(), bytes);
}

std::string varint(uint64_t v) {
  std::string out;
  do {
    out.push_back(static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return out;
}

std::string key(uint32_t number, uint32_t wire_type) { return varint((number << 3) | wire_type); }

std::string len_field(uint32_t number, const std::string& body) {
  return key(number, 2) + varint(body.size()) + body;
}

// A value nested `depth` lists deep around an integer.
v1::PValue nested_list(int depth) {
  v1::PValue v;
  v.set_int_value(depth);
  for (int i = 0; i < depth; ++i) {
    v1::PValue outer;
    *outer.mutable_list_value()->add_items() = std::move(v);
    v = std::move(outer);
  }
  return v;
}

v1::NodeRecord* add_node(v1::EffectsBatch* b, const std::string& name) {
  v1::NodeRecord* n = b->add_effects()->mutable_put_node();
  n->set_uuid(std::string(16, 'u'));
  n->add_labels(3);
  n->add_labels(70000);
  n->set_name(name);
  n->set_group_id("g");
  n->set_acl_tag(std::string(9, '\x01'));
  n->set_created_at_us(1700000000000000);
  n->set_summary("s");
  return n;
}

struct BatchCase {
  const char* name;
  std::function<void(v1::EffectsBatch*)> fill;
};

// Batches written and read through the generated accessors must give the bytes and the messages of
// the walk: every operation, fields at their defaults, every kind of property value, maps of every
// size.
const std::vector<BatchCase>& batch_cases() {
  static const std::vector<BatchCase> cases = {
      {"empty", [](v1::EffectsBatch*) {}},
      {"one created node",
       [](v1::EffectsBatch* b) {
         b->set_shard_id(3);
         b->set_request_id(std::string(16, 'r'));
         b->set_created_at_us(1700000000000000);
         (*b->mutable_interned())["Person"] = 7;
         auto& attrs = *add_node(b, "alice")->mutable_attributes();
         attrs["age"].set_int_value(42);
         attrs["name"].set_string_value("alice");
         attrs["score"].set_float_value(0.5);
       }},
      {"fields at their defaults",
       [](v1::EffectsBatch* b) {
         b->add_effects();                      // no operation
         b->add_effects()->mutable_put_node();  // an empty node is still an operation
         b->add_effects()->mutable_delete_node();
         (*b->mutable_interned())[""] = 0;
         (*b->mutable_interned())["zero"] = 0;
         (*b->mutable_interned_etypes())[""] = 9;
         auto& attrs = *b->add_effects()->mutable_put_node()->mutable_attributes();
         attrs[""].set_int_value(1);
         attrs["unset"];
         attrs["null"].set_null_value(false);
         attrs["false"].set_bool_value(false);
         attrs["int"].set_int_value(0);
         attrs["float"].set_float_value(0.0);
         attrs["negative zero"].set_float_value(-0.0);
         attrs["text"].set_string_value("");
         attrs["time"].set_timestamp_us(0);
         attrs["list"].mutable_list_value();
         attrs["map"].mutable_map_value();
       }},
      {"extreme numbers and long text",
       [](v1::EffectsBatch* b) {
         b->set_shard_id(std::numeric_limits<uint32_t>::max());
         b->set_created_at_us(-1);
         b->GetReflection()->SetEnumValue(
             b, v1::EffectsBatch::descriptor()->FindFieldByName("write_origin"), -5);
         (*b->mutable_interned())["max"] = std::numeric_limits<uint32_t>::max();
         v1::NodeRecord* n = add_node(b, std::string(300, 'n'));
         n->set_created_at_us(std::numeric_limits<int64_t>::min());
         auto& attrs = *n->mutable_attributes();
         attrs["min"].set_int_value(std::numeric_limits<int64_t>::min());
         attrs["max"].set_timestamp_us(std::numeric_limits<int64_t>::max());
         attrs["nan"].set_float_value(std::numeric_limits<double>::quiet_NaN());
         attrs["inf"].set_float_value(-std::numeric_limits<double>::infinity());
         attrs["long"].set_string_value(std::string(20000, 'x'));
         attrs[std::string(200, 'k')].set_bool_value(true);
       }},
      {"nested values",
       [](v1::EffectsBatch* b) {
         auto& attrs = *add_node(b, "n")->mutable_attributes();
         v1::PList* list = attrs["list"].mutable_list_value();
         list->add_items()->set_string_value("a");
         list->add_items();
         list->add_items()->set_null_value(true);
         auto& inner = *list->add_items()->mutable_map_value()->mutable_entries();
         inner["b"].set_bool_value(true);
         inner["a"].set_int_value(-1);
         inner[""];
         auto& map = *attrs["map"].mutable_map_value()->mutable_entries();
         map["z"] = nested_list(5);
         map["y"].mutable_map_value();
         attrs["deep"] = nested_list(40);
       }},
      {"many keys in every order",
       [](v1::EffectsBatch* b) {
         // More entries than are sorted on the stack; keys whose bytes above 0x7F must sort after
         // ASCII ones.
         auto& attrs = *add_node(b, "n")->mutable_attributes();
         for (int i = 0; i < 40; ++i) {
           attrs[std::to_string((i * 17) % 40)].set_int_value(i);
         }
         attrs["\xc3\xa9t\xc3\xa9"].set_string_value("\xc3\xa9");
         attrs["z"].set_bool_value(true);
         attrs["Z"].set_bool_value(true);
         for (int i = 0; i < 20; ++i) {
           (*b->mutable_interned())["label" + std::to_string(19 - i)] = static_cast<uint32_t>(i);
           (*b->mutable_interned_etypes())["e" + std::to_string(i % 7)] = static_cast<uint32_t>(i);
         }
         add_node(b, "second")->mutable_attributes()->insert({"only", v1::PValue()});
       }},
      {"every operation, empty and filled",
       [](v1::EffectsBatch* b) {
         Filler filler(0x6f7073);
         const pb::Descriptor* d = v1::Effect::descriptor();
         for (int i = 0; i < d->field_count(); ++i) {
           const FD* arm = d->field(i);
           v1::Effect* empty = b->add_effects();
           empty->GetReflection()->MutableMessage(empty, arm);
           for (int k = 0; k < 3; ++k) {
             v1::Effect* e = b->add_effects();
             filler.fill(e->GetReflection()->MutableMessage(e, arm), 3);
           }
         }
       }},
  };
  return cases;
}

TEST(CanonicalPlan, GeneratedBatchesCodeAsTheWalk) {
  for (const BatchCase& c : batch_cases()) {
    SCOPED_TRACE(c.name);
    v1::EffectsBatch batch;
    c.fill(&batch);
    pb::DynamicMessageFactory factory;
    const std::string want = encode_canonical(*walked_copy(&factory, batch));
    ASSERT_EQ(spaced_hex(want), spaced_hex(testutil::reference_encode(batch)));
    ASSERT_EQ(spaced_hex(encode_canonical(batch)), spaced_hex(want)) << batch.DebugString();
    expect_generated_decode_as_walk(want);
    // Libprotobuf's own bytes: map entries in any order, labels packed or not.
    expect_generated_decode_as_walk(batch.SerializeAsString());
  }
}

// Every truncation and damaged byte of batches that use every fast path gives the outcome of the
// walk: the same error with the same path, or the same message.
TEST(CanonicalPlan, DamagedBatchesFailAsTheWalk) {
  for (const char* name : {"one created node", "fields at their defaults", "nested values"}) {
    SCOPED_TRACE(name);
    v1::EffectsBatch batch;
    for (const BatchCase& c : batch_cases()) {
      if (std::string(c.name) == name) c.fill(&batch);
    }
    const std::string bytes = encode_canonical(batch);
    for (size_t at = 0; at < bytes.size(); ++at) {
      expect_generated_decode_as_walk(bytes.substr(0, at));
      for (uint8_t change : {0x01, 0x02, 0x04, 0x07, 0x80, 0xFF}) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ change);
        expect_generated_decode_as_walk(damaged);
      }
    }
  }
}

// Bytes the canonical encoder never writes, read alike: unknown fields of every wire type at every
// level, repeated keys and entries, more than one operation in an effect, unpacked labels, and
// values nested at the edge of the budget.
TEST(CanonicalPlan, UncommonBatchBytesReadAsTheWalk) {
  const std::string unknowns = key(40, 0) + varint(5) + key(41, 1) + std::string(8, 'a') +
                               key(42, 5) + std::string(4, 'b') + len_field(43, "xyz") +
                               key(44, 3) + key(1, 0) + varint(1) + key(44, 4);
  const std::string value = key(3, 0) + varint(9);
  const std::string entry = len_field(1, "k") + len_field(2, value);
  const std::string node = len_field(1, std::string(16, 'u')) + len_field(8, entry);
  const std::string interned = len_field(1, "L") + key(2, 0) + varint(4);
  struct Bytes {
    const char* name;
    std::string bytes;
  };
  const Bytes cases[] = {
      {"unknown in the batch", unknowns + len_field(4, len_field(1, node)) + unknowns},
      {"unknown in an effect", len_field(4, unknowns + len_field(1, node) + unknowns)},
      {"unknown in a node", len_field(4, len_field(1, unknowns + node + unknowns))},
      {"unknown in an attribute",
       len_field(4, len_field(1, len_field(8, unknowns + entry + unknowns)))},
      {"unknown in a value",
       len_field(4, len_field(1, len_field(8, len_field(1, "k") +
                                                  len_field(2, unknowns + value + unknowns))))},
      {"unknown in an interned name",
       len_field(3, unknowns + interned + unknowns) + len_field(5, unknowns + interned)},
      {"entry without key or value",
       len_field(3, "") + len_field(4, len_field(1, len_field(8, "")))},
      {"repeated key and value in an entry",
       len_field(4, len_field(1, len_field(8, len_field(1, "a") + len_field(2, len_field(5, "s")) +
                                                  len_field(1, "b") + len_field(2, value))))},
      {"later entry wins",
       len_field(3, interned) + len_field(3, len_field(1, "L") + key(2, 0) + varint(8)) +
           len_field(4, len_field(1, len_field(8, entry) +
                                         len_field(8, len_field(1, "k") + len_field(2, "")))) +
           len_field(5, interned) + len_field(5, len_field(1, "L"))},
      {"value cases replace each other",
       len_field(4, len_field(1, len_field(8, len_field(2, value + len_field(5, "t") + key(4, 1) +
                                                               std::string(8, '\0') + key(1, 0) +
                                                               varint(0) + len_field(7, "") +
                                                               key(2, 0) + varint(2)))))},
      {"later operation wins",
       len_field(4, len_field(1, node) + len_field(2, len_field(1, "d"))) +
           len_field(4, len_field(2, len_field(1, "d")) + len_field(1, node)) +
           len_field(4, len_field(1, node) + len_field(1, len_field(3, "merged")))},
      {"scalars repeated, labels unpacked",
       key(1, 0) + varint(1) + key(1, 0) + varint(0) + key(6, 0) + varint(5) + key(7, 0) +
           varint(2) + len_field(2, "a") + len_field(2, "") +
           len_field(4, len_field(1, key(2, 0) + varint(5) + len_field(2, varint(6)) + key(2, 0) +
                                         varint(300)))},
      {"invalid UTF-8 in an attribute key",
       len_field(4, len_field(1, len_field(8, len_field(1, "\xc3"))))},
      {"invalid UTF-8 in an interned name", len_field(5, len_field(1, "\xff"))},
      {"invalid UTF-8 in a text value",
       len_field(4, len_field(1, len_field(8, len_field(2, len_field(5, "\xed\xa0\x80")))))},
      {"wrong wire type of an interned key", len_field(3, key(1, 0) + varint(1))},
      {"wrong wire type of an interned value", len_field(3, len_field(2, "x"))},
      {"wrong wire type of a float value",
       len_field(4, len_field(1, len_field(8, len_field(2, key(4, 0) + varint(1)))))},
      {"wrong wire type of an attribute value",
       len_field(4, len_field(1, len_field(8, key(2, 0) + varint(1))))},
      {"wrong wire type of a node", len_field(4, key(1, 0) + varint(1))},
      {"wrong wire type of the request id", key(2, 0) + varint(1)},
      {"stray end group in a value",
       len_field(4, len_field(1, len_field(8, len_field(2, key(9, 4)))))},
  };
  for (const Bytes& c : cases) {
    SCOPED_TRACE(c.name);
    expect_generated_decode_as_walk(c.bytes);
  }
  // Attribute values nested up to and past the budget: the batch, the effect, the node, the entry
  // and the value each take one level.
  for (int depth = 90; depth <= 100; ++depth) {
    SCOPED_TRACE(depth);
    v1::EffectsBatch batch;
    (*add_node(&batch, "n")->mutable_attributes())["deep"] = nested_list(depth);
    expect_generated_decode_as_walk(encode_canonical(batch));
  }
}

TEST(CanonicalPlan, DecodesAndRefusesAsThePlainWalk) {
  Filler filler(0x6465636f);
  std::mt19937_64 rng(0x64616d67);
  for (const auto& proto : prototypes()) {
    for (int it = 0; it < iterations(); ++it) {
      std::unique_ptr<pb::Message> m(proto->New());
      filler.fill(m.get(), 4);
      // Encoded by libprotobuf's own serializer, so non-canonical forms (unpacked runs, default
      // values written, map entries in insertion order) are read too.
      std::string bytes = (rng() % 2 == 0) ? encode_canonical(*m) : m->SerializeAsString();
      expect_same_decode(*proto, bytes);
      if (bytes.empty()) continue;
      for (int k = 0; k < 4; ++k) {
        std::string damaged = bytes;
        const size_t at = rng() % damaged.size();
        switch (rng() % 4) {
          case 0:
            damaged[at] = static_cast<char>(rng());
            break;
          case 1:
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << (rng() % 8)));
            break;
          case 2:
            damaged.erase(at, 1 + rng() % 3);
            break;
          default:
            damaged.resize(at);
            break;
        }
        expect_same_decode(*proto, damaged);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::proto

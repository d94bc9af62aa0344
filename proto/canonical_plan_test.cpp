// The served codec (each message type planned once) against the plain reflection walk it replaced:
// random messages of the replicated schema must encode to the same bytes, and the same bytes,
// damaged or not, must decode to the same message or fail with the same error.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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

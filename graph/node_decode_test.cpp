#include "graph/node_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "proto/canonical.h"

namespace kelvarin::graph {
namespace {

std::string canon(const v1::NodeRecord& r) { return proto::encode_canonical(r); }

// What the strict decoder gives: the canonical bytes of the record, or its error text.
std::string strict(std::string_view bytes) {
  v1::NodeRecord r;
  if (auto d = proto::decode_canonical(bytes, &r); !d) return "error: " + d.error().display();
  return canon(r);
}

std::string ours(std::string_view bytes, const NodeFields& fields = NodeFields::everything()) {
  auto r = decode_node_record(bytes, fields);
  if (!r) return "error: " + r.error().display();
  return canon(*r);
}

v1::PValue random_value(std::mt19937_64& rng, int depth) {
  v1::PValue v;
  switch (rng() % (depth < 3 ? 9 : 7)) {
    case 0:
      break;  // no kind
    case 1:
      v.set_null_value(true);
      break;
    case 2:
      v.set_bool_value(rng() % 2 == 0);
      break;
    case 3:
      v.set_int_value(static_cast<int64_t>(rng()) >> (rng() % 64));
      break;
    case 4: {
      const double specials[] = {0.0,
                                 -0.0,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 1.5,
                                 -3e300};
      v.set_float_value(specials[rng() % 6]);
      break;
    }
    case 5:
      v.set_string_value(std::string(rng() % 5, 'a' + static_cast<char>(rng() % 26)) + "\xC3\xA9");
      break;
    case 6:
      v.set_timestamp_us(static_cast<int64_t>(rng() % 2'000'000'000'000'000) - 1000);
      break;
    case 7:
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
        *v.mutable_list_value()->add_items() = random_value(rng, depth + 1);
      }
      v.mutable_list_value();
      break;
    default:
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
        (*v.mutable_map_value()->mutable_entries())["k" + std::to_string(rng() % 3)] =
            random_value(rng, depth + 1);
      }
      v.mutable_map_value();
      break;
  }
  return v;
}

v1::NodeRecord random_record(std::mt19937_64& rng) {
  v1::NodeRecord r;
  if (rng() % 8 != 0) r.set_uuid(std::string(16, static_cast<char>(rng())));
  for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
    r.add_labels(static_cast<uint32_t>(rng() % 70000));
  }
  if (rng() % 4 != 0) r.set_name("n" + std::to_string(rng() % 1000));
  if (rng() % 4 != 0) r.set_group_id("g" + std::to_string(rng() % 10));
  if (rng() % 4 != 0) r.set_acl_tag(std::string(9, static_cast<char>(rng())));
  if (rng() % 4 != 0) r.set_created_at_us(static_cast<int64_t>(rng()));
  if (rng() % 3 == 0) r.set_summary("about \xE2\x82\xAC");
  for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
    (*r.mutable_attributes())["a" + std::to_string(rng() % 5)] = random_value(rng, 0);
  }
  return r;
}

// Whole records, and damaged copies of them, decode exactly as the strict decoder decodes them:
// the same record or the same error.
TEST(NodeDecode, AgreesWithTheStrictDecoderOnRecordsAndDamagedBytes) {
  std::mt19937_64 rng(7);
  int direct = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string bytes = canon(random_record(rng));
    ASSERT_EQ(ours(bytes), strict(bytes));
    v1::NodeRecord r;
    if (decode_node_record_direct(bytes, NodeFields::everything(), &r)) ++direct;
    std::string bad = bytes;
    switch (rng() % 4) {
      case 0:
        if (!bad.empty()) bad[rng() % bad.size()] = static_cast<char>(rng());
        break;
      case 1:
        bad.resize(bad.empty() ? 0 : rng() % bad.size());
        break;
      case 2:
        bad.insert(bad.begin() + static_cast<long>(rng() % (bad.size() + 1)),
                   static_cast<char>(rng()));
        break;
      default:
        bad += bytes.substr(0, rng() % (bytes.size() + 1));  // fields written again
        break;
    }
    ASSERT_EQ(ours(bad), strict(bad)) << "case " << i;
  }
  // The walk decodes the ordinary records itself.
  EXPECT_GT(direct, 2000);
}

std::string varint(uint64_t k) {
  std::string out;
  while (k >= 0x80) {
    out.push_back(static_cast<char>(k | 0x80));
    k >>= 7;
  }
  out.push_back(static_cast<char>(k));
  return out;
}
std::string key(uint32_t number, uint32_t wt) {
  return varint((static_cast<uint64_t>(number) << 3) | wt);
}
std::string len(const std::string& s) { return varint(s.size()) + s; }
std::string entry(const std::string& k, const std::string& v) {
  return key(8, 2) + len(key(1, 2) + len(k) + key(2, 2) + len(v));
}

TEST(NodeDecode, IrregularEncodingsDecodeAsTheStrictDecoderDoes) {
  const std::string int7 = key(3, 0) + "\x07";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"labels unpacked and packed", key(2, 0) + "\x01" + key(2, 2) + len("\x02\x03")},
      {"a label beyond 32 bits", key(2, 0) + "\xFF\xFF\xFF\xFF\x1F"},
      {"name twice, the later wins", key(3, 2) + len("a") + key(3, 2) + len("b")},
      {"fields out of order", key(6, 0) + "\x05" + key(1, 2) + len(std::string(16, 'u'))},
      {"equal attribute keys, the later wins", entry("x", int7) + entry("x", key(5, 2) + len("s"))},
      {"entry without a value", key(8, 2) + len(key(1, 2) + len("x"))},
      {"entry without a key", key(8, 2) + len(key(2, 2) + len(int7))},
      {"entry value twice", key(8, 2) + len(key(1, 2) + len("x") + key(2, 2) + len(int7) +
                                            key(2, 2) + len(key(2, 0) + "\x01"))},
      {"value with two kinds", entry("x", int7 + key(2, 0) + "\x01")},
      {"unknown field", key(9, 0) + "\x01" + key(3, 2) + len("a")},
      {"unknown group", key(9, 3) + key(9, 4)},
      {"stray end group", key(9, 4)},
      {"name as varint", key(3, 0) + "\x01"},
      {"invalid UTF-8 name", key(3, 2) + len("\xC3")},
      {"invalid UTF-8 attribute key", entry("\xFF", int7)},
      {"invalid UTF-8 nested string",
       entry("x", key(7, 2) + len(key(1, 2) + len(key(5, 2) + len("\xC0\x80"))))},
      {"truncated fixed64", entry("x", key(4, 1) + "\x01\x02")},
      {"length past the end", key(3, 2) + "\x05" + "ab"},
      {"overlong key", "\x98\x80\x80\x80\x80\x00\x01"},
      {"key beyond 32 bits", "\x80\x80\x80\x80\x10\x01"},
      {"field number zero", key(0, 0) + "\x01"},
      {"wire type 6", key(3, 6)},
      {"varint beyond 64 bits", key(6, 0) + "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"},
      {"negative created_at", key(6, 0) + "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
      {"truncated varint", key(6, 0) + "\xFF"},
      {"fields in order, then the name again", key(1, 2) + len(std::string(16, 'u')) + key(3, 2) +
                                                   len("a") + key(4, 2) + len("g") + key(3, 2) +
                                                   len("b")},
      {"a field left out, then written after its successor",
       key(1, 2) + len(std::string(16, 'u')) + key(4, 2) + len("g") + key(3, 2) + len("a")},
      {"an attribute before the fixed fields",
       entry("x", int7) + key(3, 2) + len("a") + key(6, 0) + "\x05"},
      {"labels packed, then unpacked", key(2, 2) + len("\x02") + key(2, 0) + "\x05"},
      {"a field in its place with the wrong content", key(1, 2) + "\x05" + "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ours(c.bytes), strict(c.bytes)) << c.what;
  }
  // Values nested past the walk's own depth still decode, through the strict decoder.
  std::string v = int7;
  for (int i = 0; i < 40; ++i) v = key(7, 2) + len(key(1, 2) + len(v));
  const std::string deep = entry("x", v);
  EXPECT_EQ(ours(deep), strict(deep));
  EXPECT_EQ(strict(deep).rfind("error", 0), std::string::npos);
}

// A narrowed decode holds exactly the asked parts of the full record.
TEST(NodeDecode, NarrowedDecodeKeepsTheAskedPartsAndTheFixedOnes) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 500; ++i) {
    const v1::NodeRecord full = random_record(rng);
    NodeFields f = NodeFields::only_fixed();
    f.name = rng() % 2 == 0;
    f.group_id = rng() % 2 == 0;
    f.summary = rng() % 2 == 0;
    f.attributes = {"a1", "a3", "nope"};
    auto got = decode_node_record(canon(full), f);
    ASSERT_TRUE(got);
    v1::NodeRecord want = full;
    if (!f.name) want.clear_name();
    if (!f.group_id) want.clear_group_id();
    if (!f.summary) want.clear_summary();
    for (auto it = want.mutable_attributes()->begin(); it != want.mutable_attributes()->end();) {
      it = (it->first == "a1" || it->first == "a3") ? std::next(it)
                                                    : want.mutable_attributes()->erase(it);
    }
    ASSERT_EQ(canon(*got), canon(want));
  }
  // A record that does not decode fails narrowed too, with the strict decoder's error.
  const std::string bad = key(7, 2) + len("\xC3");
  auto got = decode_node_record(bad, NodeFields::only_fixed());
  ASSERT_FALSE(got);
  EXPECT_EQ("error: " + got.error().display(), strict(bad));
}

// A view holds what the record decode gives, part for part, and refuses the bytes the record
// decode hands to the strict decoder.
TEST(NodeDecode, ViewsHoldWhatTheRecordDecodeGives) {
  std::mt19937_64 rng(13);
  NodeFields f = NodeFields::only_fixed();
  f.attributes = {"a1", "a3", "nope"};
  NodeView view;
  int viewed = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = canon(random_record(rng));
    if (i % 2 == 1 && !bytes.empty()) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    v1::NodeRecord r;
    const bool direct = decode_node_record_direct(bytes, NodeFields::everything(), &r);
    ASSERT_EQ(view_node_record(bytes, f, &view), direct) << "case " << i;
    if (!direct) continue;
    ++viewed;
    EXPECT_EQ(view.uuid, r.uuid());
    EXPECT_EQ(view.name, r.name());
    EXPECT_EQ(view.group_id, r.group_id());
    EXPECT_EQ(view.acl_tag, r.acl_tag());
    EXPECT_EQ(view.summary, r.summary());
    EXPECT_EQ(view.created_at_us, r.created_at_us());
    EXPECT_EQ(view.labels, std::vector<uint32_t>(r.labels().begin(), r.labels().end()));
    ASSERT_EQ(view.attributes.size(), f.attributes.size());
    for (size_t k = 0; k < f.attributes.size(); ++k) {
      auto it = r.attributes().find(f.attributes[k]);
      ASSERT_EQ(view.attributes[k].has_value(), it != r.attributes().end()) << f.attributes[k];
      if (!view.attributes[k]) continue;
      v1::PValue value;
      ASSERT_TRUE(decode_viewed_value(*view.attributes[k], &value));
      EXPECT_EQ(proto::encode_canonical(value), proto::encode_canonical(it->second));
    }
  }
  EXPECT_GT(viewed, 1000);
}

// Texts of every length around the short-text shortcut, valid and broken at each position, in
// every text field: the strict decoder's answer, and a view exactly when the walk decodes.
TEST(NodeDecode, ShortAndLongTextsAreCheckedAlike) {
  const std::vector<std::string> breaks = {"\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF",
                                           "\xF4\x90\x80\x80"};
  NodeFields f = NodeFields::only_fixed();
  f.attributes = {"k"};
  NodeView view;
  for (size_t len = 0; len <= 18; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (size_t b = 0; b <= breaks.size(); ++b) {
        // b == breaks.size(): a valid two-byte character instead of a break.
        std::string text(len, 'x');
        text.insert(at, b < breaks.size() ? breaks[b] : std::string("\xC3\xA9"));
        for (int field = 0; field < 5; ++field) {
          v1::NodeRecord r;
          r.set_uuid(std::string(16, 'u'));
          r.add_labels(1);
          v1::PValue v;
          v.set_string_value(field == 4 ? text : "v");
          (*r.mutable_attributes())[field == 3 ? text : "k"] = v;
          if (field == 0) r.set_name(text);
          if (field == 1) r.set_group_id(text);
          if (field == 2) r.set_summary(text);
          // Serialised without checks, so that broken texts reach the bytes.
          const std::string bytes = r.SerializeAsString();
          const std::string where = "len " + std::to_string(len) + " at " + std::to_string(at) +
                                    " break " + std::to_string(b) + " field " +
                                    std::to_string(field);
          ASSERT_EQ(ours(bytes), strict(bytes)) << where;
          v1::NodeRecord direct;
          const bool walked = decode_node_record_direct(bytes, NodeFields::everything(), &direct);
          ASSERT_EQ(view_node_record(bytes, f, &view), walked) << where;
          if (b == breaks.size()) {
            ASSERT_TRUE(walked) << where;
          }
        }
      }
    }
  }
}

// Varints of every length from one to ten bytes, canonical and padded with empty groups, cut
// short, or running past ten bytes; each followed by fewer and more than eight bytes of the next
// field, in the creation time, a label and an attribute: the strict decoder's answer, and the
// walk takes every one the strict decoder takes, with the same number.
TEST(NodeDecode, VarintsOfEveryLengthDecodeAsTheStrictDecoderDoes) {
  std::vector<std::pair<std::string, std::optional<uint64_t>>> varints;
  for (int bits = 0; bits <= 64; ++bits) {
    const uint64_t v = bits == 0 ? 0 : (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
    varints.emplace_back(varint(v), v);
    if (bits < 64) varints.emplace_back(varint(v + 1), v + 1);
    // The same number padded with empty groups up to ten bytes.
    std::string padded = varint(v);
    while (padded.size() < 10) {
      padded.back() = static_cast<char>(padded.back() | 0x80);
      padded.push_back('\0');
      varints.emplace_back(padded, v);
    }
  }
  varints.emplace_back(std::string(10, '\xFF') + "\x01", std::nullopt);  // eleven bytes
  varints.emplace_back(std::string(9, '\xFF') + "\x02", std::nullopt);   // past 64 bits
  varints.emplace_back(std::string(9, '\x80') + "\x01", uint64_t{1} << 63);
  for (size_t n = 1; n <= 10; ++n) varints.emplace_back(std::string(n, '\x81'), std::nullopt);
  NodeFields f = NodeFields::only_fixed();
  f.attributes = {"k"};
  NodeView view;
  for (const auto& [bytes, number] : varints) {
    for (size_t tail = 0; tail <= 12; ++tail) {
      // The next field: a summary of `tail` - 2 bytes (none when tail < 2).
      const std::string next =
          tail < 2 ? std::string() : key(7, 2) + len(std::string(tail - 2, 's'));
      const struct {
        const char* where;
        std::string record;
      } places[] = {
          {"created_at", key(6, 0) + bytes + next},
          {"label", key(2, 0) + bytes + next},
          {"attribute", entry("k", key(3, 0) + bytes) + next},
      };
      for (const auto& p : places) {
        const std::string what = std::string(p.where) + " varint of " +
                                 std::to_string(bytes.size()) + " bytes, tail " +
                                 std::to_string(tail);
        ASSERT_EQ(ours(p.record), strict(p.record)) << what;
        v1::NodeRecord direct;
        const bool walked = decode_node_record_direct(p.record, NodeFields::everything(), &direct);
        ASSERT_EQ(view_node_record(p.record, f, &view), walked) << what;
        // A varint cut short runs into the next field's bytes: only the agreement above holds.
        if (!number) continue;
        ASSERT_TRUE(walked) << what;
        if (std::string(p.where) == "created_at") {
          EXPECT_EQ(view.created_at_us, static_cast<int64_t>(*number)) << what;
        } else if (std::string(p.where) == "label") {
          EXPECT_EQ(view.labels, std::vector<uint32_t>{static_cast<uint32_t>(*number)}) << what;
        } else {
          ASSERT_TRUE(view.attributes[0]) << what;
          v1::PValue value;
          ASSERT_TRUE(decode_viewed_value(*view.attributes[0], &value)) << what;
          EXPECT_EQ(value.int_value(), static_cast<int64_t>(*number)) << what;
        }
        EXPECT_EQ(view.summary, std::string(tail < 2 ? 0 : tail - 2, 's')) << what;
      }
    }
  }
}

// Everything a view holds, for comparing two of them.
std::string view_text(const NodeView& v) {
  std::string out = std::string(v.uuid) + "|" + std::string(v.name) + "|" +
                    std::string(v.group_id) + "|" + std::string(v.acl_tag) + "|" +
                    std::string(v.summary) + "|" + std::to_string(v.created_at_us) + "|";
  for (uint32_t l : v.labels) out += std::to_string(l) + ",";
  for (const auto& a : v.attributes) out += a ? "[" + std::string(*a) + "]" : "-";
  return out;
}

// Records of the usual shape (as the encoder writes them) and every copy of them with one byte
// changed, cut short or run on: the view is taken exactly when the general walk takes it, and
// holds the same parts, whether the shortcut for the usual shape or the walk reads the bytes.
TEST(NodeDecode, UsualRecordsAndTheirDamagedCopiesViewAsTheWalkViewsThem) {
  std::vector<std::string> records;
  for (int i = 0; i < 6; ++i) {
    v1::NodeRecord r;
    r.set_uuid(std::string(16, static_cast<char>('a' + i)));
    r.add_labels(1);
    if (i % 2 == 1) r.add_labels(7);
    r.set_name("e" + std::to_string(i * 1234));
    r.set_group_id("g" + std::to_string(i));
    r.set_acl_tag(std::string(9, '\x01'));
    r.set_created_at_us(int64_t{1'700'000'000'000'000} + i);
    if (i >= 3) r.set_summary("about \xE2\x82\xAC");
    v1::PValue v;
    v.set_int_value(i == 0 ? 5 : 990 + i);
    (*r.mutable_attributes())["score"] = v;
    v1::PValue f;
    f.set_float_value(1.5);
    if (i >= 2) (*r.mutable_attributes())["a1"] = f;
    v1::PValue t;
    t.set_string_value(i == 4 ? "" : "text");
    if (i >= 4) (*r.mutable_attributes())["a3"] = t;
    v1::PValue b;
    b.set_bool_value(true);
    if (i == 5) (*r.mutable_attributes())["nope"] = b;
    records.push_back(canon(r));
  }
  // Two entries of one key (the later one counts) and an empty record.
  records.push_back(records[0] + records[0].substr(records[0].rfind('\x42')));
  records.push_back("");
  NodeFields f = NodeFields::only_fixed();
  f.attributes = {"score", "a3", "a1"};
  NodeView usual;
  NodeView walked;
  int viewed = 0;
  // A view that leaves out the labels and the time: the same answer and the same other parts.
  NodeFields lean = f;
  lean.view_labels = false;
  lean.view_created_at = false;
  NodeFields one = NodeFields::only_fixed();
  one.attributes = {"score"};
  auto same = [&](const std::string& bytes, const std::string& what) {
    const bool w = view_node_record_walked(bytes, f, &walked);
    ASSERT_EQ(view_node_record(bytes, lean, &usual), w) << what << " (lean)";
    NodeView lean_view = usual;
    ASSERT_EQ(view_node_record(bytes, f, &usual), w) << what;
    if (!w) return;
    ++viewed;
    ASSERT_EQ(view_text(usual), view_text(walked)) << what;
    lean_view.labels = walked.labels;
    lean_view.created_at_us = walked.created_at_us;
    ASSERT_EQ(view_text(lean_view), view_text(walked)) << what << " (lean)";
    // One asked attribute, the readers' usual case.
    ASSERT_TRUE(view_node_record(bytes, one, &usual)) << what << " (one)";
    ASSERT_TRUE(view_node_record_walked(bytes, one, &walked)) << what << " (one)";
    ASSERT_EQ(view_text(usual), view_text(walked)) << what << " (one)";
  };
  const char changes[] = {'\x00', '\x01', '\x02', '\x08', '\x0a', '\x12', '\x21',
                          '\x2a', '\x42', '\x7f', '\x80', '\xc3', '\xff'};
  for (size_t r = 0; r < records.size(); ++r) {
    const std::string& whole = records[r];
    same(whole, "record " + std::to_string(r));
    for (size_t at = 0; at < whole.size(); ++at) {
      same(whole.substr(0, at), "record " + std::to_string(r) + " cut at " + std::to_string(at));
      for (const char c : changes) {
        std::string bytes = whole;
        bytes[at] = c;
        same(bytes, "record " + std::to_string(r) + " byte " + std::to_string(at) + " = " +
                        std::to_string(static_cast<uint8_t>(c)));
      }
    }
    same(whole + std::string("\x42\x00", 2), "record " + std::to_string(r) + " empty entry");
    same(whole + std::string("\x10\x03", 2), "record " + std::to_string(r) + " loose label");
  }
  EXPECT_GT(viewed, 100);
}

}  // namespace
}  // namespace kelvarin::graph

// One golden table over every key builder, then the parsers' refusals and the value codecs.
#include "storage/keys.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/hex.h"

namespace kelvarin::storage {
namespace {

// Pins the byte layout of the store's keys and values, first against hex written out by hand and
// then through their builders, parsers and codecs. The golden table fixes the absolute bytes; the
// in-place and round-trip tests compare the functions only with each other, so a layout change
// made on both sides would show up in the table alone. Small fill helpers make identifiers whose
// origin is obvious in a hex dump. The tests share only constants and can run in any order.
Uuid16 U(uint8_t fill) {
  Uuid16::Bytes b;
  b.fill(fill);
  return Uuid16(b);
}
// Hex of the bytes of a uuid filled with one byte value.
std::string uh(uint8_t fill) { return common::to_hex(std::string(16, static_cast<char>(fill))); }

// 258 is 1 * 256 + 2, so its two low bytes differ and a little-endian builder would give 02010000
// instead.
constexpr uint32_t kShard = 258;  // 00 00 01 02
// Written by hand rather than computed from kShard, so the expectation does not depend on the code
// under test. The two must be changed together.
const std::string S = "00000102";

// A group hash filled like a uuid has the same sixteen bytes, so uh() gives the expected hex for
// both.
GroupHash16 GH(uint8_t fill) {
  GroupHash16 h;
  h.fill(fill);
  return h;
}

// One row of the table: the raw bytes a builder returned, the hex they must equal, and a label
// printed on a mismatch.
struct Golden {
  const char* name;
  std::string bytes;
  std::string hex;
};

// The three identifiers have different fills, so swapped fields change the hex. Many integers are
// 0x0102 for the same reason: reversed bytes would read 0201.
TEST(Keys, GoldenTable) {
  const Uuid16 a = U(0xAA), b = U(0xBB), e = U(0xEE);
  std::array<uint8_t, 32> nonce;
  nonce.fill(0x11);
  // The count takes eight bytes and each digest 32, so the encoded summary is 72 bytes. Different
  // digest fills expose a swap of the two.
  keys::EndpointSummary summary{7, {}, {}};
  summary.first.fill(0x21);
  summary.second.fill(0x22);

  // Expected hex is joined field by field, which keeps the boundaries readable. The edge rows
  // matter most: an empty range value adds no bytes between index id and kind; vlog_upto(5) ends
  // in 6, an exclusive bound, while the maximum stays at ff..ff instead of wrapping to 0; a
  // one-byte session 44 is followed by 30 hex zeros, which are 15 padding bytes, and a 20-byte
  // session loses its "tail".
  const std::vector<Golden> table = {
      // S
      {"shard_prefix(1)", keys::shard_prefix(1), "00000001"},
      {"shard_prefix", keys::shard_prefix(kShard), S},
      {"r_log_prefix", keys::r_log_prefix(kShard), S},
      {"node_prefix", keys::node_prefix(kShard), S},
      {"challenge_prefix", keys::challenge_prefix(kShard), S},
      {"coherence_prefix", keys::coherence_prefix(kShard), S},
      {"context_manifest_prefix", keys::context_manifest_prefix(kShard), S},
      {"delegation_prefix", keys::delegation_prefix(kShard), S},
      {"dream_jobs_prefix", keys::dream_jobs_prefix(kShard), S},
      {"enrichment_prefix", keys::enrichment_prefix(kShard), S},
      {"fusion_w_prefix", keys::fusion_w_prefix(kShard), S},
      {"ord_tree_prefix", keys::ord_tree_prefix(kShard), S},
      {"p_trans_prefix", keys::p_trans_prefix(kShard), S},
      {"pcoact_prefix", keys::pcoact_prefix(kShard), S},
      {"stats_prefix", keys::stats_prefix(kShard), S},
      {"trig_subs_prefix", keys::trig_subs_prefix(kShard), S},
      {"vlog_prefix", keys::vlog_prefix(kShard), S},
      {"enrich_pending_prefix", keys::enrich_pending_prefix(kShard), S},
      // S, uuid
      {"node_key", keys::node_key(kShard, a), S + uh(0xAA)},
      {"edge_key", keys::edge_key(kShard, a), S + uh(0xAA)},
      {"enrichment_key", keys::enrichment_key(kShard, a), S + uh(0xAA)},
      {"dream_job_key", keys::dream_job_key(kShard, a), S + uh(0xAA)},
      {"stats_key", keys::stats_key(kShard, a), S + uh(0xAA)},
      {"coherence_key", keys::coherence_key(kShard, GH(0xAA)), S + uh(0xAA)},
      {"context_manifest_key", keys::context_manifest_key(kShard, a), S + uh(0xAA)},
      {"fusion_w_key", keys::fusion_w_key(kShard, GH(0xAA)), S + uh(0xAA)},
      {"trig_sub_key", keys::trig_sub_key(kShard, a), S + uh(0xAA)},
      {"out_prefix", keys::out_prefix(kShard, a), S + uh(0xAA)},
      {"in_prefix", keys::in_prefix(kShard, a), S + uh(0xAA)},
      {"session_prefix", keys::session_prefix(kShard, a), S + uh(0xAA)},
      {"ord_tree_parent_prefix", keys::ord_tree_parent_prefix(kShard, a), S + uh(0xAA)},
      {"p_trans_from_prefix", keys::p_trans_from_prefix(kShard, a), S + uh(0xAA)},
      {"ref_prefix", keys::ref_prefix(kShard, a), S + uh(0xAA)},
      // S, uuid, uuid
      {"ord_tree_key", keys::ord_tree_key(kShard, a, b), S + uh(0xAA) + uh(0xBB)},
      {"p_trans_key", keys::p_trans_key(kShard, a, b), S + uh(0xAA) + uh(0xBB)},
      {"p_trans_m_key", keys::p_trans_m_key(kShard, a, b), S + uh(0xAA) + uh(0xBB)},
      {"pcoact_key", keys::pcoact_key(kShard, a, b), S + uh(0xAA) + uh(0xBB)},
      {"ref_key", keys::ref_key(kShard, a, b), S + uh(0xAA) + uh(0xBB)},
      // S, byte
      {"meta_key", keys::meta_key(kShard, 0x07), S + "07"},
      {"r_meta_key", keys::r_meta_key(0, 0x05), "0000000005"},
      {"vec_prefix", keys::vec_prefix(kShard, 1), S + "01"},
      {"vhnsw_prefix", keys::vhnsw_prefix(kShard, 1), S + "01"},
      // S, u64 / u16
      {"outbox_key", keys::outbox_key(kShard, 0x0102), S + "0000000000000102"},
      {"r_log_key", keys::r_log_key(kShard, 258), S + "0000000000000102"},
      {"label_prefix", keys::label_prefix(kShard, 0x0102), S + "0102"},
      {"range_prefix", keys::range_prefix(kShard, 7), S + "0007"},
      // adjacency
      {"out_in_keys.out", keys::out_in_keys(kShard, a, 0x0102, b, e).out,
       S + uh(0xAA) + "0102" + uh(0xBB) + uh(0xEE)},
      {"out_in_keys.in", keys::out_in_keys(kShard, a, 0x0102, b, e).in,
       S + uh(0xBB) + "0102" + uh(0xAA) + uh(0xEE)},
      {"out_prefix_etype", keys::out_prefix_etype(kShard, a, 3), S + uh(0xAA) + "0003"},
      {"in_prefix_etype", keys::in_prefix_etype(kShard, a, 3), S + uh(0xAA) + "0003"},
      // x_label / x_range
      {"label_key", keys::label_key(kShard, 6, a), S + "0006" + uh(0xAA)},
      {"range_key", keys::range_key(kShard, 2, "\x10\x20", 1, a),
       S + "0002" + "1020" + "01" + uh(0xAA)},
      {"range_key(empty value)", keys::range_key(kShard, 2, "", 0, a),
       S + "0002" + "00" + uh(0xAA)},
      {"range_prefix_value", keys::range_prefix_value(kShard, 2, "\x10"), S + "0002" + "10"},
      {"unique_entity_key(g, n)", keys::unique_entity_key(kShard, "g", "n"),
       S + "ffff" + "00000001" + "67" + "6e"},
      {"unique_entity_prefix(g)", keys::unique_entity_prefix(kShard, "g"),
       S + "ffff" + "00000001" + "67"},
      // vectors
      {"vec_key", keys::vec_key(kShard, 1, a), S + "01" + uh(0xAA)},
      {"vlog_key", keys::vlog_key(kShard, 5, 0x0102), S + "0000000000000005" + "0102"},
      {"vlog_upto(5)", keys::vlog_upto(kShard, 5), S + "0000000000000006"},
      {"vlog_upto(max)", keys::vlog_upto(kShard, std::numeric_limits<uint64_t>::max()),
       S + "ffffffffffffffff"},
      {"vhnsw_key", keys::vhnsw_key(kShard, 1, 2, "xy"), S + "0102" + "7879"},
      {"vmeta_key", keys::vmeta_key(kShard, 1), S + "2001"},
      // BM25
      {"post_key", keys::post_key(kShard, 3, "ab", a), S + "03" + "6162" + "00" + uh(0xAA)},
      {"post_prefix", keys::post_prefix(kShard, 3, "ab"), S + "03" + "6162" + "00"},
      {"stat_doclen_key", keys::stat_doclen_key(kShard, 3, a), S + "0003" + uh(0xAA)},
      {"stat_doclen_prefix", keys::stat_doclen_prefix(kShard, 3), S + "0003"},
      {"stat_df_key", keys::stat_df_key(kShard, 3, "ab"), S + "0103" + "6162" + "00"},
      {"stat_corpus_key", keys::stat_corpus_key(kShard, 3), S + "0203"},
      // other families
      {"session_msg_key", keys::session_msg_key(kShard, a, 9), S + uh(0xAA) + "0000000000000009"},
      {"challenge_key", keys::challenge_key(kShard, nonce), S + uh(0x11) + uh(0x11)},
      {"delegation_key", keys::delegation_key(0, "id"),
       "00000000"
       "6964"},
      {"revocation_key", keys::revocation_key(0, "id"),
       "00000000"
       "08"
       "6964"},
      {"docid_key", keys::docid_key(kShard, a), S + "00" + uh(0xAA)},
      {"docid_forward_prefix", keys::docid_forward_prefix(kShard), S + "00"},
      {"docid_reverse_key", keys::docid_reverse_key(kShard, 0x01020304), S + "01" + "01020304"},
      {"dream_coeffs_key", keys::dream_coeffs_key(kShard, GH(0xAA)), S + "ff" + uh(0xAA)},
      {"enrich_pending_key(20-byte session)",
       keys::enrich_pending_key(kShard, 0x0102030405060708, std::string(16, '\x33') + "tail", 9, a),
       S + "0102030405060708" + uh(0x33) + "0000000000000009" + uh(0xAA)},
      {"enrich_pending_key(empty session)", keys::enrich_pending_key(kShard, 1, "", 2, a),
       S + "0000000000000001" + uh(0x00) + "0000000000000002" + uh(0xAA)},
      {"enrich_pending_key(short session)", keys::enrich_pending_key(kShard, 1, "\x44", 2, a),
       S + "0000000000000001" + "44" + std::string(30, '0') + "0000000000000002" + uh(0xAA)},
      {"pack_record_key", keys::pack_record_key(kShard, 0x0A, 1, a),
       S + "00" + "000000000000000a" + "01" + uh(0xAA)},
      {"pack_record_prefix", keys::pack_record_prefix(kShard, 0x0A), S + "00" + "000000000000000a"},
      {"pack_fork_marker_key", keys::pack_fork_marker_key(kShard, a), S + "01" + uh(0xAA)},
      {"pack_artifact_prefix", keys::pack_artifact_prefix(kShard, 0x0A),
       S + "02" + "000000000000000a"},
      {"pack_artifact_chunk_key", keys::pack_artifact_chunk_key(kShard, 0x0A, 3),
       S + "02" + "000000000000000a" + "00000003"},
      // g_edge_incidence
      {"edge_incidence_key", keys::edge_incidence_key(kShard, e), S + "00" + uh(0xEE)},
      {"endpoint_incidence_prefix", keys::endpoint_incidence_prefix(kShard, a),
       S + "01" + uh(0xAA)},
      {"endpoint_incidence_key", keys::endpoint_incidence_key(kShard, a, 1, e),
       S + "01" + uh(0xAA) + "01" + uh(0xEE)},
      {"derived_incidence_prefix", keys::derived_incidence_prefix(kShard, e), S + "02" + uh(0xEE)},
      {"derived_incidence_key", keys::derived_incidence_key(kShard, e, 0, a, 0x0102, b),
       S + "02" + uh(0xEE) + "00" + uh(0xAA) + "0102" + uh(0xBB)},
      {"endpoint_incidence_summary_key", keys::endpoint_incidence_summary_key(kShard, a),
       S + "03" + uh(0xAA)},
      {"edge_endpoint_incidence_prefix", keys::edge_endpoint_incidence_prefix(kShard, e),
       S + "04" + uh(0xEE)},
      {"edge_endpoint_incidence_key", keys::edge_endpoint_incidence_key(kShard, e, 1, b),
       S + "04" + uh(0xEE) + "01" + uh(0xBB)},
      {"edge_history_prefix", keys::edge_history_prefix(kShard), S + "05"},
      {"edge_history_key", keys::edge_history_key(kShard, e), S + "05" + uh(0xEE)},
      // incidence values
      {"edge_incidence_value", keys::edge_incidence_value(3, a, 0x0102, b),
       "03" + uh(0xAA) + "0102" + uh(0xBB)},
      {"edge_history_value", keys::edge_history_value(2, 1, a, 0x0102, b),
       "0201" + uh(0xAA) + "0102" + uh(0xBB)},
      {"endpoint_incidence_summary_value", keys::endpoint_incidence_summary_value(summary),
       "0000000000000007" + uh(0x21) + uh(0x21) + uh(0x22) + uh(0x22)},
  };
  // EXPECT rather than ASSERT lets one run report every row that differs, each under its label.
  for (const auto& g : table) {
    EXPECT_EQ(common::to_hex(g.bytes), g.hex) << g.name;
  }
  // The index doubles as the expected sub-prefix: entry 3 must be S followed by 03. The single "0"
  // in front works because the array has five entries, so the index stays one digit. The history
  // rows under 05 are not part of this set.
  const auto prefixes = keys::active_edge_incidence_prefixes(kShard);
  for (size_t i = 0; i < prefixes.size(); ++i) {
    EXPECT_EQ(common::to_hex(prefixes[i]), S + "0" + std::to_string(i));
  }
}

// Each in-place builder gives the bytes of the string builder of the same name, for short
// inputs and for inputs too long for the inline buffer.
TEST(Keys, InPlaceBuildersMatchTheStringBuilders) {
  // 100 bytes exceed the 64 inline bytes of KeyBuf by themselves, so each key holding this term
  // has to move to the heap.
  const std::string long_term(100, 'x');
  // The explicit length 3 keeps the zero byte and the b; built from the literal alone, the string
  // would stop at "a".
  const std::string nul_value("a\0b", 3);
  // The smallest and largest shard give prefixes of all 00 and all FF bytes, with a mixed one
  // between them.
  for (uint32_t shard : {0u, kShard, std::numeric_limits<uint32_t>::max()}) {
    // The all-zero uuid would expose a builder that stops at a zero byte, and the 0xFF one a
    // builder that mishandles signed chars.
    for (const Uuid16& u : {U(0x00), U(0xAA), U(0xFF)}) {
      // Adds the shard to a failure message from the nested loops; the uuid and the other inputs
      // are not in it.
      SCOPED_TRACE(shard);
      // The view points into a temporary KeyBuf, which lives until the comparison is done. A view
      // saved in a variable here would dangle.
      EXPECT_EQ(keys::node_key_buf(shard, u).view(), keys::node_key(shard, u));
      EXPECT_EQ(keys::edge_key_buf(shard, u).view(), keys::edge_key(shard, u));
      EXPECT_EQ(keys::docid_key_buf(shard, u).view(), keys::docid_key(shard, u));
      for (uint16_t id : {uint16_t{0}, uint16_t{7}, uint16_t{0xFFFF}}) {
        EXPECT_EQ(keys::label_key_buf(shard, id, u).view(), keys::label_key(shard, id, u));
      }
      for (uint8_t field : {uint8_t{0}, uint8_t{3}}) {
        EXPECT_EQ(keys::stat_doclen_key_buf(shard, field, u).view(),
                  keys::stat_doclen_key(shard, field, u));
        // A default string_view has a null data pointer, the case for which KeyBuf::append skips
        // its memcpy. "cat" stays inline and the long term does not.
        for (std::string_view term :
             {std::string_view(), std::string_view("cat"), std::string_view(long_term)}) {
          // With "cat" the key is 4 + 1 + 3 + 1 + 16 = 25 bytes and stays inline; with the long
          // term it is 122 bytes and ends on the heap.
          EXPECT_EQ(keys::post_key_buf(shard, field, term, u).view(),
                    keys::post_key(shard, field, term, u));
          EXPECT_EQ(keys::stat_df_key_buf(shard, field, term).view(),
                    keys::stat_df_key(shard, field, term));
        }
      }
      // Unlike terms, range values are tried with a zero byte inside, which has to be copied as
      // plain data.
      for (std::string_view value :
           {std::string_view(), std::string_view(nul_value), std::string_view(long_term)}) {
        EXPECT_EQ(keys::range_key_buf(shard, 2, value, 1, u).view(),
                  keys::range_key(shard, 2, value, 1, u));
      }
    }
  }
}

// Grows one buffer in small uneven steps beside a plain string that serves as the model, then
// checks copying, clearing, reuse and assignment.
TEST(Keys, KeyBufGrowsPastItsInlineBytes) {
  keys::KeyBuf k;
  std::string expected;
  // Every seven rounds add 21 letters and 7 zero bytes, so 14 rounds make 56 bytes. Round 16 ends
  // at 62, and the three letters of round 17 would make 65, so that append is the one that leaves
  // the inline buffer. The last round ends at 155 bytes.
  for (int i = 0; i < 40; ++i) {
    // When i is a multiple of 7 the run is empty, so zero-length appends are tried both inline and
    // on the heap.
    const std::string run(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
    k.append(run);
    k.push_back('\0');
    expected += run;
    expected.push_back('\0');
    // Both sides accumulate, so after one mismatch all later rounds would fail too; ASSERT stops
    // at the first.
    ASSERT_EQ(k.view(), expected) << i;
    ASSERT_EQ(k.size(), expected.size());
  }
  // Copied while the bytes are on the heap. The copy must own its bytes, because k is cleared next
  // and the copy is read again afterwards.
  const keys::KeyBuf copy = k;
  EXPECT_EQ(copy.str(), expected);
  // Clearing also resets the heap flag, so a buffer that once outgrew its inline bytes starts
  // again inline at offset 0.
  k.clear();
  EXPECT_TRUE(k.view().empty());
  k.append("abc");
  EXPECT_EQ(k.view(), "abc");
  // Assigns a heap-sized key to an empty buffer, which goes through clear and append rather than
  // the copy constructor.
  keys::KeyBuf assigned;
  assigned = copy;
  EXPECT_EQ(assigned.view(), expected);
}

TEST(Keys, TermPrefixNeverMatchesALongerTerm) {
  const Uuid16 a = U(0xAA);
  // The prefix is four shard bytes, one field byte, "cat" and the closing zero byte: 9 in all, the
  // 3 + 6 checked below.
  const std::string prefix = keys::post_prefix(1, 0, "cat");
  const std::string own = keys::post_key(1, 0, "cat", a);
  const std::string longer = keys::post_key(1, 0, "cats", a);
  EXPECT_EQ(own.substr(0, prefix.size()), prefix);
  EXPECT_EQ(prefix.size(), 3u + 6u);
  // At offset 8 the prefix holds 00 where the longer key holds the s of "cats". Without the
  // closing byte, a scan for "cat" would also return rows of "cats".
  EXPECT_FALSE(longer.starts_with(prefix));
  // Likewise the document-frequency row of "cat" is not a prefix of the row of "cats".
  EXPECT_FALSE(keys::stat_df_key(1, 0, "cats").starts_with(keys::stat_df_key(1, 0, "cat")));
  // The uniqueness prefix of group "g" does not cover group "gh": the length comes first.
  EXPECT_FALSE(
      keys::unique_entity_key(1, "gh", "n").starts_with(keys::unique_entity_prefix(1, "g")));
  // Group "g" with name "hn" and group "gh" with name "n" both end in the bytes "ghn"; only the
  // length in front, 1 or 2, tells them apart.
  EXPECT_TRUE(
      keys::unique_entity_key(1, "g", "hn").starts_with(keys::unique_entity_prefix(1, "g")));
}

// Each result is asserted before it is dereferenced, since reading an empty optional is undefined.
TEST(Keys, ParsersRoundTripTheBuilders) {
  const Uuid16 a = U(0xAA), b = U(0xBB), e = U(0xEE);
  auto io = keys::out_in_keys(kShard, a, 9, b, e);
  auto out = keys::parse_out_key(io.out);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->shard, kShard);
  EXPECT_EQ(out->first, a);
  EXPECT_EQ(out->etype, 9);
  EXPECT_EQ(out->second, b);
  EXPECT_EQ(out->edge, e);
  // The parsed fields follow the order of the key, not the direction of the edge: for an in key,
  // first is the destination b and second the source a.
  auto in = keys::parse_in_key(io.in);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->first, b);
  EXPECT_EQ(in->second, a);

  // Comparing an optional with a plain value is false when the optional is empty, so these lines
  // need no separate check that parsing succeeded.
  EXPECT_EQ(keys::docid_uuid_from_key(keys::docid_key(kShard, a)), a);
  EXPECT_EQ(keys::stats_uuid_from_key(keys::stats_key(kShard, a)), a);
  EXPECT_EQ(keys::trig_sub_uuid_from_key(keys::trig_sub_key(kShard, a)), a);
  EXPECT_EQ(keys::ord_tree_child_from_key(keys::ord_tree_key(kShard, a, b)), b);
  EXPECT_EQ(keys::ord_tree_parent_child_from_key(keys::ord_tree_key(kShard, a, b)),
            std::pair(a, b));
  EXPECT_EQ(keys::p_trans_from_to_from_key(keys::p_trans_key(kShard, a, b)), std::pair(a, b));
  EXPECT_EQ(keys::pcoact_pair_from_key(keys::pcoact_key(kShard, a, b)), std::pair(a, b));
  EXPECT_EQ(keys::session_seq_from_key(keys::session_msg_key(kShard, a, 77)), 77u);

  // Only the sequence and the episode come back from a pending key. The session could not be
  // restored exactly in any case, as it was cut or padded to 16 bytes.
  auto pend = keys::enrich_pending_parts(keys::enrich_pending_key(kShard, 5, "s", 42, e));
  ASSERT_TRUE(pend);
  EXPECT_EQ(pend->seq, 42u);
  EXPECT_EQ(pend->episode, e);

  auto pr = keys::parse_pack_record_key(keys::pack_record_key(kShard, 11, 1, a));
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->scope, 11u);
  EXPECT_EQ(pr->shard, kShard);
  EXPECT_EQ(pr->kind, 1);
  EXPECT_EQ(pr->element, a);

  auto pc = keys::parse_pack_artifact_chunk_key(keys::pack_artifact_chunk_key(kShard, 11, 4));
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->scope, 11u);
  EXPECT_EQ(pc->ordinal, 4u);

  auto eh = keys::parse_edge_history_key(keys::edge_history_key(kShard, e));
  ASSERT_TRUE(eh);
  EXPECT_EQ(eh->edge, e);

  // This key and the edge-endpoint key below have the same 38-byte shape with the two uuids in
  // opposite places, so checking both identifiers matters.
  auto ei = keys::parse_endpoint_incidence_key(keys::endpoint_incidence_key(kShard, a, 1, e));
  ASSERT_TRUE(ei);
  EXPECT_EQ(ei->endpoint, a);
  EXPECT_EQ(ei->direction, 1);
  EXPECT_EQ(ei->edge, e);

  auto ee =
      keys::parse_edge_endpoint_incidence_key(keys::edge_endpoint_incidence_key(kShard, e, 0, a));
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->edge, e);
  EXPECT_EQ(ee->endpoint, a);

  // Type 300 is 01 2c, so it needs both bytes of the u16; a parser that read only one of them
  // would not return 300.
  auto di = keys::parse_derived_incidence_key(keys::derived_incidence_key(kShard, e, 1, a, 300, b));
  ASSERT_TRUE(di);
  EXPECT_EQ(di->edge, e);
  EXPECT_EQ(di->source, a);
  EXPECT_EQ(di->etype, 300);
  EXPECT_EQ(di->destination, b);
  EXPECT_EQ(di->direction, 1);

  auto iv = keys::parse_edge_incidence_value(keys::edge_incidence_value(2, a, 300, b));
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->side_mask, 2);
  EXPECT_EQ(iv->etype, 300);
  // The builder takes state before side mask, both single bytes. Different values, 1 and 3, reveal
  // a swap.
  auto hv = keys::parse_edge_history_value(keys::edge_history_value(1, 3, a, 300, b));
  ASSERT_TRUE(hv);
  EXPECT_EQ(hv->state, 1);
  EXPECT_EQ(hv->side_mask, 3);
  // Sets the first byte of one digest and the last byte of the other, offsets 8 and 71 of the
  // 72-byte value, so a digest read at a shifted offset does not compare equal.
  keys::EndpointSummary s{123, {}, {}};
  s.first[0] = 1;
  s.second[31] = 2;
  EXPECT_EQ(keys::parse_endpoint_incidence_summary_value(keys::endpoint_incidence_summary_value(s)),
            s);
}

// Most inputs are a builder's output with a single fault, so a refusal can be traced to one rule:
// length, sub-prefix byte, or the range of a small field.
TEST(Keys, ParsersRefuseWrongLengthsAndSubPrefixes) {
  const Uuid16 a = U(0xAA), b = U(0xBB), e = U(0xEE);
  // Takes the key by value and returns the altered copy. Offset 4, used below, is the sub-prefix
  // byte right after the four shard bytes.
  auto with_byte = [](std::string k, size_t at, uint8_t v) {
    k[at] = static_cast<char>(v);
    return k;
  };
  const std::string out = keys::out_in_keys(1, a, 1, b, e).out;
  // An adjacency key is 4 + 16 + 2 + 16 + 16 = 54 bytes, so 53 is one short; the next line tries
  // one too many.
  EXPECT_FALSE(keys::parse_out_key(out.substr(0, 53)));
  EXPECT_FALSE(keys::parse_in_key(out + "x"));
  // The length stays at 21 and only the sub-prefix changes, to the 01 that reverse rows carry.
  EXPECT_FALSE(keys::docid_uuid_from_key(with_byte(keys::docid_key(1, a), 4, 0x01)));
  EXPECT_FALSE(keys::docid_uuid_from_key(keys::docid_key(1, a) + "x"));
  EXPECT_FALSE(keys::stats_uuid_from_key(keys::stats_key(1, a).substr(0, 19)));
  EXPECT_FALSE(keys::trig_sub_uuid_from_key(keys::stats_key(1, a) + "x"));
  EXPECT_FALSE(keys::ord_tree_child_from_key(keys::ord_tree_key(1, a, b).substr(0, 35)));
  EXPECT_FALSE(keys::ord_tree_parent_child_from_key(keys::ord_tree_key(1, a, b) + "x"));
  EXPECT_FALSE(keys::p_trans_from_to_from_key(""));
  EXPECT_FALSE(keys::pcoact_pair_from_key(keys::node_key(1, a)));
  EXPECT_FALSE(keys::session_seq_from_key(keys::session_msg_key(1, a, 1).substr(0, 27)));
  // An empty session is still padded to 16 bytes, so the full key has 52 bytes and this cut leaves
  // 51.
  EXPECT_FALSE(keys::enrich_pending_parts(keys::enrich_pending_key(1, 1, "", 1, a).substr(0, 51)));
  // Kind byte 2 is not a node or an edge.
  EXPECT_FALSE(keys::parse_pack_record_key(keys::pack_record_key(1, 1, 2, a)));
  EXPECT_FALSE(keys::parse_pack_record_key(with_byte(keys::pack_record_key(1, 1, 0, a), 4, 0x01)));
  EXPECT_FALSE(keys::parse_pack_artifact_chunk_key(
      with_byte(keys::pack_artifact_chunk_key(1, 1, 1), 4, 0x00)));
  EXPECT_FALSE(keys::parse_pack_artifact_chunk_key(keys::pack_artifact_chunk_key(1, 1, 1) + "x"));
  // Both kinds of key are 21 bytes long, so only the sub-prefix, 00 against 05, can cause the
  // refusal.
  EXPECT_FALSE(keys::parse_edge_history_key(keys::edge_incidence_key(1, e)));
  EXPECT_FALSE(keys::parse_endpoint_incidence_key(keys::endpoint_incidence_key(1, a, 2, e)));
  // Lengths match here and in the next case. Without the sub-prefix check the parser would return
  // the edge as the endpoint and the endpoint as the edge.
  EXPECT_FALSE(keys::parse_endpoint_incidence_key(keys::edge_endpoint_incidence_key(1, e, 0, a)));
  EXPECT_FALSE(keys::parse_edge_endpoint_incidence_key(keys::endpoint_incidence_key(1, a, 0, e)));
  EXPECT_FALSE(
      keys::parse_edge_endpoint_incidence_key(keys::edge_endpoint_incidence_key(1, e, 2, a)));
  EXPECT_FALSE(keys::parse_derived_incidence_key(keys::derived_incidence_key(1, e, 2, a, 1, b)));
  EXPECT_FALSE(keys::parse_derived_incidence_key(
      keys::derived_incidence_key(1, e, 0, a, 1, b).substr(0, 55)));
  // A side mask of 0 or 4 is refused although the length is right; the round trips above use 2 and
  // 3.
  EXPECT_FALSE(keys::parse_edge_incidence_value(keys::edge_incidence_value(0, a, 1, b)));
  EXPECT_FALSE(keys::parse_edge_incidence_value(keys::edge_incidence_value(4, a, 1, b)));
  EXPECT_FALSE(keys::parse_edge_incidence_value(keys::edge_incidence_value(1, a, 1, b) + "x"));
  // State 3 fails with a mask of 1; the next line pairs state 1, which the round trip accepts,
  // with mask 0, so the two fields are tested apart.
  EXPECT_FALSE(keys::parse_edge_history_value(keys::edge_history_value(3, 1, a, 1, b)));
  EXPECT_FALSE(keys::parse_edge_history_value(keys::edge_history_value(1, 0, a, 1, b)));
  // One byte short of the 72 that a count and two digests take.
  EXPECT_FALSE(keys::parse_endpoint_incidence_summary_value(std::string(71, '\0')));
}

TEST(Values, VarintReading) {
  // The wanted pair is the decoded value and the number of bytes consumed; no pair means the input
  // must be refused.
  struct Case {
    std::string hex;
    std::optional<std::pair<uint64_t, size_t>> want;
  };
  // Each byte carries seven bits, lowest group first: 83 01 is 3 + (1 << 7) = 131. Nine ff bytes
  // fill bits 0 to 62, leaving one bit for the tenth. In the last case reading stops after 00, so
  // the length is 1 and the 01 is left unread.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"80", std::nullopt},  // ends while bit 7 is set
      {"00", std::pair<uint64_t, size_t>{0, 1}},
      {"7f", std::pair<uint64_t, size_t>{127, 1}},
      {"8301", std::pair<uint64_t, size_t>{131, 2}},
      {"ffffffffffffffffff01",
       std::pair<uint64_t, size_t>{std::numeric_limits<uint64_t>::max(), 10}},
      // The tenth byte may only carry bit 63: a value beyond 64 bits is refused, not truncated.
      {"ffffffffffffffffff02", std::nullopt},
      {"ffffffffffffffffff7f", std::nullopt},
      {"ffffffffffffffffff81", std::nullopt},
      {"0001", std::pair<uint64_t, size_t>{0, 1}},
  };
  for (const auto& c : cases) {
    auto bytes = common::from_hex(c.hex);
    // Catches a typing error in the table's hex before it could pass for a refusal by the reader.
    ASSERT_TRUE(bytes);
    // The view borrows the decoded bytes, which stay alive for the whole iteration.
    auto r = values::read_varint(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!c.want) {
      EXPECT_FALSE(r) << c.hex;
    } else {
      ASSERT_TRUE(r) << c.hex;
      EXPECT_EQ(r->value, c.want->first) << c.hex;
      EXPECT_EQ(r->len, c.want->second) << c.hex;
    }
  }
  // Values on both sides of a length change: 127 is the last to fit in one byte and 128 needs two,
  // while 1 << 63 and the maximum need all ten.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 63,
                     std::numeric_limits<uint64_t>::max()}) {
    auto r = values::read_varint(values::encode_varint(v));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, v);
  }
  // Zero still takes one byte. The explicit length is needed because a string built from the
  // literal alone would be empty.
  EXPECT_EQ(values::encode_varint(0), std::string(1, '\0'));
}

TEST(Values, Corpus) {
  // 05 is the document count and 83 01 the total length, 131. The extra parentheses keep the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(values::decode_corpus("\x05\x83\x01"), (values::Corpus{5, 131}));
  EXPECT_EQ(values::decode_corpus("\x05\x83\x01\xff"), (values::Corpus{5, 131}));
  // The second varint is absent here; in the next line it is cut off after a byte that announces
  // another. Both refuse the whole value instead of returning the count alone.
  EXPECT_FALSE(values::decode_corpus("\x05"));
  EXPECT_FALSE(values::decode_corpus("\x05\x83"));
  EXPECT_EQ(values::encode_corpus(5, 131), "\x05\x83\x01");
}

}  // namespace
}  // namespace kelvarin::storage

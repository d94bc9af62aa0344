/*
 * Turns shard numbers, ids, hashes and text into the byte strings that the store uses as keys and
 * values, and reads them back. Each key starts with the shard as four big-endian bytes, so a scan
 * on those bytes stays in one shard; the fields after it run from the one scanned by to the one
 * that makes the key unique. String and KeyBuf builders for the same key share one template, which
 * keeps their bytes equal. Parsers check the exact length before they read at fixed offsets, so a
 * layout change must be made in builder, prefix and parser together. The functions share no state.
 */
#include "storage/keys.h"

#include <algorithm>
#include <limits>
#include <span>

#include "common/varint.h"
#include "common/coding.h"

namespace kelvarin::storage {

namespace {

using common::get_be16;
using common::get_be32;
using common::get_be64;
using common::put_be16;
using common::put_be32;
using common::put_be64;

// Layouts shared by the string builders and the in-place ones (`KeyBuf`): `K` is either.
template <typename K>
void put_be16_to(K& k, uint16_t v) {
  // The cast to char keeps the low eight bits, so 0x1234 becomes 12 34, high byte first.
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  k.append(b, 2);
}

template <typename K>
void put_be32_to(K& k, uint32_t v) {
  // Shard 258 becomes 00 00 01 02, which sorts after 255 as 00 00 00 FF.
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  k.append(b, 4);
}

// Appends the raw id with no length. The parsers use offsets that are 16 bytes apart for
// neighbouring ids, so they depend on this width.
template <typename K>
void put_uuid_to(K& k, const Uuid16& u) {
  k.append(reinterpret_cast<const char*>(u.bytes().data()), Uuid16::kSize);
}

// Fills 20 bytes: the shard at offset 0 and the id at 4.
template <typename K>
void s_uuid_to(K& k, uint32_t shard, const Uuid16& u) {
  put_be32_to(k, shard);
  put_uuid_to(k, u);
}

// Fills 21 bytes. The byte at offset 4 separates kinds of rows within a shard and moves the id to
// offset 5.
template <typename K>
void s_byte_uuid_to(K& k, uint32_t shard, uint8_t b, const Uuid16& u) {
  put_be32_to(k, shard);
  k.push_back(static_cast<char>(b));
  put_uuid_to(k, u);
}

// Fills 22 bytes. With the label ahead of the node, all nodes of one label lie together, ordered
// by id.
template <typename K>
void label_key_to(K& k, uint32_t shard, uint16_t label, const Uuid16& node) {
  put_be32_to(k, shard);
  put_be16_to(k, label);
  put_uuid_to(k, node);
}

// The value has neither length nor terminator. Its end can be found because exactly 17 bytes
// follow it: the kind and the id. Within one index the value's own bytes decide the order, so they
// must already be in a sortable form.
template <typename K>
void range_key_to(K& k, uint32_t shard, uint16_t index_id, std::string_view value, uint8_t kind,
                  const Uuid16& element) {
  put_be32_to(k, shard);
  put_be16_to(k, index_id);
  k.append(value);
  k.push_back(static_cast<char>(kind));
  put_uuid_to(k, element);
}

// The zero byte ends the term, so a scan for "car" looks for "car" plus 00 and does not match
// "cart". This holds as long as terms contain no zero byte themselves.
template <typename K>
void post_prefix_to(K& k, uint32_t shard, uint8_t field, std::string_view term) {
  put_be32_to(k, shard);
  k.push_back(static_cast<char>(field));
  k.append(term);
  k.push_back('\0');
}

// The byte at offset 4 tells three kinds of statistics rows apart: 0x00 here, 0x01 in
// stat_df_key_to and 0x02 in stat_corpus_key.
template <typename K>
void stat_doclen_key_to(K& k, uint32_t shard, uint8_t field, const Uuid16& element) {
  put_be32_to(k, shard);
  k.push_back(static_cast<char>(0x00));
  k.push_back(static_cast<char>(field));
  put_uuid_to(k, element);
}

// The term ends with a zero byte as in post_prefix_to, giving a total of the term's length plus 7.
template <typename K>
void stat_df_key_to(K& k, uint32_t shard, uint8_t field, std::string_view term) {
  put_be32_to(k, shard);
  k.push_back(static_cast<char>(0x01));
  k.push_back(static_cast<char>(field));
  k.append(term);
  k.push_back('\0');
}

// Gives an empty string with room for n bytes, for the templates that write the shard themselves.
std::string reserved(size_t n) {
  std::string k;
  k.reserve(n);
  return k;
}

// The reserve argument counts the whole key, including the four shard bytes written here. A wrong
// figure costs an allocation or some memory but does not change the key.
std::string with_shard(uint32_t shard, size_t reserve) {
  std::string k;
  k.reserve(reserve);
  put_be32(k, shard);
  return k;
}

void put_uuid(std::string& out, const Uuid16& u) {
  out.append(reinterpret_cast<const char*>(u.bytes().data()), Uuid16::kSize);
}

// The length comes from the array type, so 16-byte hashes and 32-byte nonces share this function.
template <size_t N>
void put_bytes(std::string& out, const std::array<uint8_t, N>& b) {
  out.append(reinterpret_cast<const char*>(b.data()), N);
}

// Copies 16 bytes without a bounds check: the caller must have made sure that at + 16 is within
// the view. The result does not refer to the input afterwards.
Uuid16 uuid_at(std::string_view b, size_t at) {
  Uuid16::Bytes u;
  std::copy_n(reinterpret_cast<const uint8_t*>(b.data()) + at, Uuid16::kSize, u.begin());
  return Uuid16(u);
}

std::string s_uuid(uint32_t shard, const Uuid16& u) {
  std::string k = reserved(20);
  s_uuid_to(k, shard, u);
  return k;
}

// Has the same 20-byte shape as s_uuid, so the bytes alone do not tell a hash key from an id key.
std::string s_hash(uint32_t shard, const GroupHash16& h) {
  std::string k = with_shard(shard, 20);
  put_bytes(k, h);
  return k;
}

// The order of the two ids matters: (a, b) and (b, a) are different keys, and a scan on the shard
// and a finds every b stored with it.
std::string s_uuid_uuid(uint32_t shard, const Uuid16& a, const Uuid16& b) {
  std::string k = with_shard(shard, 36);
  put_uuid(k, a);
  put_uuid(k, b);
  return k;
}

std::string s_byte(uint32_t shard, uint8_t b) {
  std::string k = with_shard(shard, 5);
  k.push_back(static_cast<char>(b));
  return k;
}

// Big-endian makes 255 sort before 256, so a forward scan visits the numbers in increasing order.
std::string s_u64(uint32_t shard, uint64_t v) {
  std::string k = with_shard(shard, 12);
  put_be64(k, v);
  return k;
}

std::string s_u16(uint32_t shard, uint16_t v) {
  std::string k = with_shard(shard, 6);
  put_be16(k, v);
  return k;
}

std::string s_byte_uuid(uint32_t shard, uint8_t b, const Uuid16& u) {
  std::string k = reserved(21);
  s_byte_uuid_to(k, shard, b, u);
  return k;
}

// Offsets are shard 0, first 4, etype 20, second 22 and edge 38. The edge id at the end keeps
// parallel edges of one type between the same two nodes from overwriting each other.
std::string adjacency(uint32_t shard, const Uuid16& first, uint16_t etype, const Uuid16& second,
                      const Uuid16& edge) {
  std::string k = with_shard(shard, 54);
  put_uuid(k, first);
  put_be16(k, etype);
  put_uuid(k, second);
  put_uuid(k, edge);
  return k;
}

// These are exactly the first 22 bytes of an adjacency key, so this is the scan prefix for one
// node and one edge type.
std::string node_etype(uint32_t shard, const Uuid16& node, uint16_t etype) {
  std::string k = with_shard(shard, 22);
  put_uuid(k, node);
  put_be16(k, etype);
  return k;
}

// char may be signed, in which case 0xFF would compare as -1; the cast gives 255. There is no
// bounds check, so length tests come first.
uint8_t byte_at(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }

}  // namespace

namespace keys {

// Finds the smallest string greater than every string that starts with the prefix, for use as an
// exclusive upper bound. Trailing FF bytes are dropped since they cannot be raised: 01 FF FF
// becomes 02, and 01 02 becomes 01 03.
std::optional<std::string> prefix_successor(std::string_view prefix) {
  std::string next(prefix);
  while (!next.empty() && static_cast<uint8_t>(next.back()) == 0xFF) next.pop_back();
  // An empty prefix, or one made of FF bytes alone, has no such bound; the caller must then scan
  // to the end.
  if (next.empty()) return std::nullopt;
  // The loop has removed trailing FF bytes, so this addition cannot wrap to zero.
  next.back() = static_cast<char>(static_cast<uint8_t>(next.back()) + 1);
  return next;
}

// Moves the key to the heap at the first call and appends there from then on. After the move heap_
// holds the whole key and inline_ is stale, so readers must look at on_heap_ to choose between
// them.
void KeyBuf::append_on_heap(const char* data, size_t n) {
  if (!on_heap_) {
    // Reserving for old and new bytes together lets the copy and the append below share one
    // allocation.
    heap_.reserve(size_ + n);
    heap_.assign(inline_, size_);
    on_heap_ = true;
  }
  heap_.append(data, n);
}

// Gives the same bytes as node_key, because both go through s_uuid_to.
KeyBuf node_key_buf(uint32_t shard, const Uuid16& node) {
  KeyBuf k;
  s_uuid_to(k, shard, node);
  return k;
}

// An edge key has the same layout as a node key, so the key alone does not show which of the two
// it names.
KeyBuf edge_key_buf(uint32_t shard, const Uuid16& edge) {
  KeyBuf k;
  s_uuid_to(k, shard, edge);
  return k;
}

KeyBuf label_key_buf(uint32_t shard, uint16_t label, const Uuid16& node) {
  KeyBuf k;
  label_key_to(k, shard, label, node);
  return k;
}

KeyBuf range_key_buf(uint32_t shard, uint16_t index_id, std::string_view value, uint8_t kind,
                     const Uuid16& element) {
  KeyBuf k;
  range_key_to(k, shard, index_id, value, kind, element);
  return k;
}

// Must match post_key byte for byte; the shared post_prefix_to and the id at the end ensure it.
KeyBuf post_key_buf(uint32_t shard, uint8_t field, std::string_view term, const Uuid16& element) {
  KeyBuf k;
  post_prefix_to(k, shard, field, term);
  put_uuid_to(k, element);
  return k;
}

KeyBuf stat_doclen_key_buf(uint32_t shard, uint8_t field, const Uuid16& element) {
  KeyBuf k;
  stat_doclen_key_to(k, shard, field, element);
  return k;
}

KeyBuf stat_df_key_buf(uint32_t shard, uint8_t field, std::string_view term) {
  KeyBuf k;
  stat_df_key_to(k, shard, field, term);
  return k;
}

// The 0x00 tag is the one docid_key writes and docid_uuid_from_key requires.
KeyBuf docid_key_buf(uint32_t shard, const Uuid16& element) {
  KeyBuf k;
  s_byte_uuid_to(k, shard, 0x00, element);
  return k;
}

// This and the family prefixes below all return the same four bytes for a given shard. Their names
// record which rows the caller means, so a family that later gains a tag can change alone.
std::string shard_prefix(uint32_t shard) { return with_shard(shard, 4); }
std::string r_log_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string node_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string challenge_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string coherence_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string context_manifest_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string delegation_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string dream_jobs_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string enrichment_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string fusion_w_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string ord_tree_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string p_trans_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string pcoact_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string stats_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string trig_subs_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string vlog_prefix(uint32_t shard) { return shard_prefix(shard); }
std::string enrich_pending_prefix(uint32_t shard) { return shard_prefix(shard); }

// These one-line builders differ by name, not by layout. The ones called prefix give the 20 bytes
// that longer keys, such as those of out_in_keys, begin with.
std::string node_key(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string edge_key(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string enrichment_key(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string dream_job_key(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string stats_key(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string coherence_key(uint32_t shard, const GroupHash16& h) { return s_hash(shard, h); }
std::string context_manifest_key(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string fusion_w_key(uint32_t shard, const GroupHash16& h) { return s_hash(shard, h); }
std::string trig_sub_key(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string out_prefix(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string in_prefix(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string session_prefix(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string ord_tree_parent_prefix(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string p_trans_from_prefix(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }
std::string ref_prefix(uint32_t shard, const Uuid16& u) { return s_uuid(shard, u); }

// The parent comes first and the child second, as ord_tree_parent_child_from_key reads them;
// ord_tree_parent_prefix therefore finds all children of one parent.
std::string ord_tree_key(uint32_t shard, const Uuid16& a, const Uuid16& b) {
  return s_uuid_uuid(shard, a, b);
}
std::string p_trans_key(uint32_t shard, const Uuid16& a, const Uuid16& b) {
  return s_uuid_uuid(shard, a, b);
}
std::string p_trans_m_key(uint32_t shard, const Uuid16& a, const Uuid16& b) {
  return s_uuid_uuid(shard, a, b);
}
// The pair is not sorted here, so a caller that treats it as unordered has to settle on one order
// itself.
std::string pcoact_key(uint32_t shard, const Uuid16& a, const Uuid16& b) {
  return s_uuid_uuid(shard, a, b);
}
std::string ref_key(uint32_t shard, const Uuid16& a, const Uuid16& b) {
  return s_uuid_uuid(shard, a, b);
}

std::string meta_key(uint32_t shard, uint8_t tag) { return s_byte(shard, tag); }
std::string r_meta_key(uint32_t shard, uint8_t tag) { return s_byte(shard, tag); }
std::string vec_prefix(uint32_t shard, uint8_t kind) { return s_byte(shard, kind); }
std::string vhnsw_prefix(uint32_t shard, uint8_t kind) { return s_byte(shard, kind); }

std::string outbox_key(uint32_t shard, uint64_t seq) { return s_u64(shard, seq); }
std::string r_log_key(uint32_t shard, uint64_t index) { return s_u64(shard, index); }

// These six bytes begin every label_key with this label, and range_prefix does the same for
// range_key.
std::string label_prefix(uint32_t shard, uint16_t label) { return s_u16(shard, label); }
std::string range_prefix(uint32_t shard, uint16_t index_id) { return s_u16(shard, index_id); }

// One edge yields two mirrored keys, so it can be found from either end by a prefix scan. Both
// carry the same edge id, and for an edge from a node to itself the two strings are equal.
OutInKeys out_in_keys(uint32_t shard, const Uuid16& source, uint16_t etype,
                      const Uuid16& destination, const Uuid16& edge) {
  return {adjacency(shard, source, etype, destination, edge),
          adjacency(shard, destination, etype, source, edge)};
}
std::string out_prefix_etype(uint32_t shard, const Uuid16& node, uint16_t etype) {
  return node_etype(shard, node, etype);
}
std::string in_prefix_etype(uint32_t shard, const Uuid16& node, uint16_t etype) {
  return node_etype(shard, node, etype);
}

std::string label_key(uint32_t shard, uint16_t label, const Uuid16& node) {
  std::string k = reserved(22);
  label_key_to(k, shard, label, node);
  return k;
}

std::string range_key(uint32_t shard, uint16_t index_id, std::string_view value, uint8_t kind,
                      const Uuid16& element) {
  // The fixed part is 23 bytes: shard 4, index id 2, kind 1 and element 16.
  std::string k = reserved(value.size() + 23);
  range_key_to(k, shard, index_id, value, kind, element);
  return k;
}

// Stops right after the value, so the prefix for "ab" also matches rows whose value is "abc". A
// caller that wants exact matches has to check the rest of the key.
std::string range_prefix_value(uint32_t shard, uint16_t index_id, std::string_view value) {
  std::string k = with_shard(shard, value.size() + 6);
  put_be16(k, index_id);
  k.append(value);
  return k;
}

// The fixed 0xFFFF sits where range_key puts its index id, so a range index with that id would
// overlap these keys. The group's length comes before its text to keep the split clear: group "a"
// with name "bc" differs from group "ab" with name "c".
std::string unique_entity_prefix(uint32_t shard, std::string_view group) {
  std::string k = with_shard(shard, group.size() + 10);
  put_be16(k, 0xFFFF);
  put_be32(k, static_cast<uint32_t>(group.size()));
  k.append(group);
  return k;
}

// The name needs no length because it runs to the end of the key.
std::string unique_entity_key(uint32_t shard, std::string_view group, std::string_view name) {
  std::string k = unique_entity_prefix(shard, group);
  k.append(name);
  return k;
}

std::string vec_key(uint32_t shard, uint8_t kind, const Uuid16& element) {
  return s_byte_uuid(shard, kind, element);
}

// Entries sort by applied index and then by seq, which orders several entries made at the same
// index.
std::string vlog_key(uint32_t shard, uint64_t applied_index, uint16_t seq) {
  std::string k = with_shard(shard, 14);
  put_be64(k, applied_index);
  put_be16(k, seq);
  return k;
}

// For an index of 7 this gives the 12-byte key for 8, which sorts after every vlog_key of 7 and
// before the longer ones of 8.
std::string vlog_upto(uint32_t shard, uint64_t applied_index) {
  // Adding one to the largest index would wrap to zero and put the bound before the entries, so
  // that index is kept as it is.
  const uint64_t bound =
      applied_index == std::numeric_limits<uint64_t>::max() ? applied_index : applied_index + 1;
  return s_u64(shard, bound);
}

// The row goes in as raw bytes up to the end of the key; its layout and order are the caller's
// concern.
std::string vhnsw_key(uint32_t shard, uint8_t kind, uint8_t row_kind, std::string_view row) {
  std::string k = with_shard(shard, 6 + row.size());
  k.push_back(static_cast<char>(kind));
  k.push_back(static_cast<char>(row_kind));
  k.append(row);
  return k;
}

std::string vmeta_key(uint32_t shard, uint8_t kind) {
  std::string k = with_shard(shard, 6);
  k.push_back(static_cast<char>(0x20));
  k.push_back(static_cast<char>(kind));
  return k;
}

std::string post_prefix(uint32_t shard, uint8_t field, std::string_view term) {
  // The prefix itself needs the term's length plus 6. The other 16 bytes are room for the id that
  // post_key appends.
  std::string k = reserved(term.size() + 22);
  post_prefix_to(k, shard, field, term);
  return k;
}

std::string post_key(uint32_t shard, uint8_t field, std::string_view term, const Uuid16& element) {
  std::string k = post_prefix(shard, field, term);
  put_uuid(k, element);
  return k;
}

// Writes the first six bytes of stat_doclen_key; the larger reservation is the size of the full
// key.
std::string stat_doclen_prefix(uint32_t shard, uint8_t field) {
  std::string k = with_shard(shard, 22);
  k.push_back(static_cast<char>(0x00));
  k.push_back(static_cast<char>(field));
  return k;
}

std::string stat_doclen_key(uint32_t shard, uint8_t field, const Uuid16& element) {
  std::string k = reserved(22);
  stat_doclen_key_to(k, shard, field, element);
  return k;
}

std::string stat_df_key(uint32_t shard, uint8_t field, std::string_view term) {
  std::string k = reserved(term.size() + 7);
  stat_df_key_to(k, shard, field, term);
  return k;
}

// Has no term or element, so there is one such row for each shard and field.
std::string stat_corpus_key(uint32_t shard, uint8_t field) {
  std::string k = with_shard(shard, 6);
  k.push_back(static_cast<char>(0x02));
  k.push_back(static_cast<char>(field));
  return k;
}

// Makes a 28-byte key with seq at offset 20, so the messages of a session are scanned in numeric
// order of seq.
std::string session_msg_key(uint32_t shard, const Uuid16& session, uint64_t seq) {
  std::string k = s_uuid(shard, session);
  put_be64(k, seq);
  return k;
}

std::string challenge_key(uint32_t shard, const std::array<uint8_t, 32>& nonce) {
  std::string k = with_shard(shard, 36);
  put_bytes(k, nonce);
  return k;
}

// The id is appended as it is, and an empty id gives the bare shard prefix.
std::string delegation_key(uint32_t shard, std::string_view id) {
  std::string k = with_shard(shard, 4 + id.size());
  k.append(id);
  return k;
}

// Its first five bytes equal meta_key with tag 0x08; the id after them sets the keys apart.
std::string revocation_key(uint32_t shard, std::string_view id) {
  std::string k = s_byte(shard, 0x08);
  k.append(id);
  return k;
}

std::string docid_key(uint32_t shard, const Uuid16& element) {
  return s_byte_uuid(shard, 0x00, element);
}
std::string docid_forward_prefix(uint32_t shard) { return s_byte(shard, 0x00); }
// The 0x01 tag keeps this direction out of a scan on docid_forward_prefix, which ends in 0x00.
std::string docid_reverse_key(uint32_t shard, uint32_t doc_id) {
  std::string k = s_byte(shard, 0x01);
  put_be32(k, doc_id);
  return k;
}

// The 0xFF tag puts these keys after those in the shard with a lower fifth byte. At 21 bytes they
// also differ in length from the 20-byte dream_job_key.
std::string dream_coeffs_key(uint32_t shard, const GroupHash16& h) {
  std::string k = s_byte(shard, 0xFF);
  put_bytes(k, h);
  return k;
}

// Offsets are group hash 4, session 12, seq 28 and episode 36. enrich_pending_parts relies on the
// session field being exactly 16 bytes.
std::string enrich_pending_key(uint32_t shard, uint64_t group_hash, std::string_view session,
                               uint64_t seq, const Uuid16& episode) {
  std::string k = with_shard(shard, 52);
  put_be64(k, group_hash);
  // Longer session names are cut, so two that agree in their first 16 bytes get the same field;
  // the seq and episode still follow it.
  const std::string_view cut = session.substr(0, 16);
  k.append(cut);
  // Shorter names are filled with zero bytes: "abc" gets 13 of them.
  k.append(16 - cut.size(), '\0');
  put_be64(k, seq);
  put_uuid(k, episode);
  return k;
}

std::string pack_record_prefix(uint32_t shard, uint64_t scope) {
  std::string k = s_byte(shard, 0x00);
  put_be64(k, scope);
  return k;
}

// After the 13-byte prefix come the kind at offset 13 and the element at 14. Any kind is written
// here, but parse_pack_record_key accepts just 0 and 1.
std::string pack_record_key(uint32_t shard, uint64_t scope, uint8_t kind, const Uuid16& element) {
  std::string k = pack_record_prefix(shard, scope);
  k.push_back(static_cast<char>(kind));
  put_uuid(k, element);
  return k;
}

std::string pack_fork_marker_key(uint32_t shard, const Uuid16& marker) {
  return s_byte_uuid(shard, 0x01, marker);
}

std::string pack_artifact_prefix(uint32_t shard, uint64_t scope) {
  std::string k = s_byte(shard, 0x02);
  put_be64(k, scope);
  return k;
}

// The big-endian ordinal makes a scan of one scope return its chunks in order, ready to be joined.
std::string pack_artifact_chunk_key(uint32_t shard, uint64_t scope, uint32_t ordinal) {
  std::string k = pack_artifact_prefix(shard, scope);
  put_be32(k, ordinal);
  return k;
}

// Borrows the 0x00 layout of docid_key, so a change to that function changes these keys too.
std::string edge_incidence_key(uint32_t shard, const Uuid16& edge) {
  return docid_key(shard, edge);
}
// Borrows the 0x01 layout of pack_fork_marker_key in the same way.
std::string endpoint_incidence_prefix(uint32_t shard, const Uuid16& endpoint) {
  return pack_fork_marker_key(shard, endpoint);
}

// The direction at offset 21 comes before the edge, which groups an endpoint's edges by direction.
std::string endpoint_incidence_key(uint32_t shard, const Uuid16& endpoint, uint8_t direction,
                                   const Uuid16& edge) {
  std::string k = endpoint_incidence_prefix(shard, endpoint);
  k.push_back(static_cast<char>(direction));
  put_uuid(k, edge);
  return k;
}

std::string derived_incidence_prefix(uint32_t shard, const Uuid16& edge) {
  return s_byte_uuid(shard, 0x02, edge);
}

// The 56 bytes are a 21-byte prefix, the direction, and then source, etype and destination at 22,
// 38 and 40. One edge can thus have many derived rows under a single prefix.
std::string derived_incidence_key(uint32_t shard, const Uuid16& edge, uint8_t direction,
                                  const Uuid16& source, uint16_t etype, const Uuid16& destination) {
  std::string k = derived_incidence_prefix(shard, edge);
  k.push_back(static_cast<char>(direction));
  put_uuid(k, source);
  put_be16(k, etype);
  put_uuid(k, destination);
  return k;
}

std::string endpoint_incidence_summary_key(uint32_t shard, const Uuid16& endpoint) {
  return s_byte_uuid(shard, 0x03, endpoint);
}

std::string edge_endpoint_incidence_prefix(uint32_t shard, const Uuid16& edge) {
  return s_byte_uuid(shard, 0x04, edge);
}

// Swaps the two ids of endpoint_incidence_key, so the endpoints can be found from the edge.
std::string edge_endpoint_incidence_key(uint32_t shard, const Uuid16& edge, uint8_t direction,
                                        const Uuid16& endpoint) {
  std::string k = edge_endpoint_incidence_prefix(shard, edge);
  k.push_back(static_cast<char>(direction));
  put_uuid(k, endpoint);
  return k;
}

std::string edge_history_prefix(uint32_t shard) { return s_byte(shard, 0x05); }
std::string edge_history_key(uint32_t shard, const Uuid16& edge) {
  return s_byte_uuid(shard, 0x05, edge);
}

// Lists tags 0x00 to 0x04 and leaves out the history tag 0x05, so work done over these prefixes
// does not reach history rows. A new tag for active rows has to be added here.
std::array<std::string, 5> active_edge_incidence_prefixes(uint32_t shard) {
  return {s_byte(shard, 0x00), s_byte(shard, 0x01), s_byte(shard, 0x02), s_byte(shard, 0x03),
          s_byte(shard, 0x04)};
}

std::string edge_incidence_value(uint8_t side_mask, const Uuid16& source, uint16_t etype,
                                 const Uuid16& destination) {
  std::string v;
  v.reserve(35);
  v.push_back(static_cast<char>(side_mask));
  put_uuid(v, source);
  put_be16(v, etype);
  put_uuid(v, destination);
  return v;
}

std::string edge_history_value(uint8_t state, uint8_t side_mask, const Uuid16& source,
                               uint16_t etype, const Uuid16& destination) {
  std::string v;
  v.reserve(36);
  v.push_back(static_cast<char>(state));
  // The incidence value follows the state byte unchanged, which lets the parser hand everything
  // after that byte to parse_edge_incidence_value.
  v += edge_incidence_value(side_mask, source, etype, destination);
  return v;
}

std::string endpoint_incidence_summary_value(const EndpointSummary& s) {
  std::string v;
  // An 8-byte count and two 32-byte arrays make 72 bytes.
  v.reserve(72);
  put_be64(v, s.count);
  put_bytes(v, s.first);
  put_bytes(v, s.second);
  return v;
}

// ---- parsers ----

namespace {
// These keys have no tag, so the length is the one test and any 54 bytes are accepted.
std::optional<AdjacencyKey> parse_adjacency(std::string_view k) {
  if (k.size() != 54) return std::nullopt;
  return AdjacencyKey{get_be32(k), uuid_at(k, 4), get_be16(k, 20), uuid_at(k, 22),
                      uuid_at(k, 38)};
}
// Returns the two ids and drops the shard, which the caller is expected to know from its scan.
std::optional<std::pair<Uuid16, Uuid16>> pair_36(std::string_view k) {
  if (k.size() != 36) return std::nullopt;
  return std::pair{uuid_at(k, 4), uuid_at(k, 20)};
}
std::optional<Uuid16> uuid_20(std::string_view k) {
  if (k.size() != 20) return std::nullopt;
  return uuid_at(k, 4);
}
bool is_direction(uint8_t d) { return d == 0 || d == 1; }
// The mask has two bits and at least one must be set, so 0 is refused along with anything above 3.
bool is_side_mask(uint8_t m) { return m >= 1 && m <= 3; }
}  // namespace

std::optional<AdjacencyKey> parse_out_key(std::string_view k) { return parse_adjacency(k); }
// The fields keep their key order: first is the destination here, but the source in parse_out_key.
std::optional<AdjacencyKey> parse_in_key(std::string_view k) { return parse_adjacency(k); }

std::optional<Uuid16> docid_uuid_from_key(std::string_view k) {
  // The length test must stay on the left, because byte_at would otherwise read past a short key.
  if (k.size() != 21 || byte_at(k, 4) != 0x00) return std::nullopt;
  return uuid_at(k, 5);
}
std::optional<Uuid16> stats_uuid_from_key(std::string_view k) { return uuid_20(k); }
std::optional<Uuid16> trig_sub_uuid_from_key(std::string_view k) { return uuid_20(k); }
std::optional<Uuid16> ord_tree_child_from_key(std::string_view k) {
  if (k.size() != 36) return std::nullopt;
  return uuid_at(k, 20);
}
std::optional<std::pair<Uuid16, Uuid16>> ord_tree_parent_child_from_key(std::string_view k) {
  return pair_36(k);
}
std::optional<std::pair<Uuid16, Uuid16>> p_trans_from_to_from_key(std::string_view k) {
  return pair_36(k);
}
std::optional<std::pair<Uuid16, Uuid16>> pcoact_pair_from_key(std::string_view k) {
  return pair_36(k);
}
std::optional<uint64_t> session_seq_from_key(std::string_view k) {
  if (k.size() != 28) return std::nullopt;
  return get_be64(k, 20);
}

// Returns seq and episode but not the session, whose stored form may be cut or padded.
std::optional<PendingParts> enrich_pending_parts(std::string_view k) {
  if (k.size() != 52) return std::nullopt;
  return PendingParts{get_be64(k, 28), uuid_at(k, 36)};
}

std::optional<PackRecordKey> parse_pack_record_key(std::string_view k) {
  if (k.size() != 30 || byte_at(k, 4) != 0x00) return std::nullopt;
  const uint8_t kind = byte_at(k, 13);
  if (kind > 1) return std::nullopt;
  // The scope comes before the shard in this struct, the reverse of their order in the key.
  return PackRecordKey{get_be64(k, 5), get_be32(k), kind, uuid_at(k, 14)};
}

std::optional<PackArtifactChunkKey> parse_pack_artifact_chunk_key(std::string_view k) {
  if (k.size() != 17 || byte_at(k, 4) != 0x02) return std::nullopt;
  return PackArtifactChunkKey{get_be64(k, 5), get_be32(k), get_be32(k, 13)};
}

std::optional<EdgeHistoryKey> parse_edge_history_key(std::string_view k) {
  if (k.size() != 21 || byte_at(k, 4) != 0x05) return std::nullopt;
  return EdgeHistoryKey{get_be32(k), uuid_at(k, 5)};
}

std::optional<EndpointIncidenceKey> parse_endpoint_incidence_key(std::string_view k) {
  if (k.size() != 38 || byte_at(k, 4) != 0x01 || !is_direction(byte_at(k, 21))) {
    return std::nullopt;
  }
  return EndpointIncidenceKey{get_be32(k), uuid_at(k, 5), byte_at(k, 21), uuid_at(k, 22)};
}

// Differs from parse_endpoint_incidence_key in the tag and in the meaning of the ids: the edge is
// at offset 5 and the endpoint at 22.
std::optional<EdgeEndpointIncidenceKey> parse_edge_endpoint_incidence_key(std::string_view k) {
  if (k.size() != 38 || byte_at(k, 4) != 0x04 || !is_direction(byte_at(k, 21))) {
    return std::nullopt;
  }
  return EdgeEndpointIncidenceKey{get_be32(k), uuid_at(k, 5), byte_at(k, 21), uuid_at(k, 22)};
}

std::optional<DerivedIncidenceKey> parse_derived_incidence_key(std::string_view k) {
  if (k.size() != 56 || byte_at(k, 4) != 0x02 || !is_direction(byte_at(k, 21))) {
    return std::nullopt;
  }
  // The direction is read from offset 21 but is the struct's last field, so these arguments do not
  // follow byte order.
  return DerivedIncidenceKey{get_be32(k),     uuid_at(k, 5),  uuid_at(k, 22),
                             get_be16(k, 38), uuid_at(k, 40), byte_at(k, 21)};
}

std::optional<EdgeIncidenceValue> parse_edge_incidence_value(std::string_view v) {
  if (v.size() != 35 || !is_side_mask(byte_at(v, 0))) return std::nullopt;
  return EdgeIncidenceValue{uuid_at(v, 1), get_be16(v, 17), uuid_at(v, 19), byte_at(v, 0)};
}

// Checks its own state byte, 1 or 2, and leaves the side mask to the incidence parser. A failure
// in either part rejects the whole value.
std::optional<EdgeHistoryValue> parse_edge_history_value(std::string_view v) {
  if (v.size() != 36) return std::nullopt;
  const uint8_t state = byte_at(v, 0);
  if (state != 1 && state != 2) return std::nullopt;
  auto inc = parse_edge_incidence_value(v.substr(1));
  if (!inc) return std::nullopt;
  return EdgeHistoryValue{inc->source, inc->etype, inc->destination, state, inc->side_mask};
}

std::optional<EndpointSummary> parse_endpoint_incidence_summary_value(std::string_view v) {
  if (v.size() != 72) return std::nullopt;
  EndpointSummary s;
  s.count = get_be64(v);
  // The arrays start at 8 and 40, right after the count and after each other; the length test
  // above covers both copies.
  std::copy_n(reinterpret_cast<const uint8_t*>(v.data()) + 8, 32, s.first.begin());
  std::copy_n(reinterpret_cast<const uint8_t*>(v.data()) + 40, 32, s.second.begin());
  return s;
}

}  // namespace keys

namespace values {

std::string encode_varint(uint64_t v) {
  std::string out;
  common::put_varint64(out, v);
  return out;
}

// Reads one number from the front and allows bytes after it. The returned len tells the caller
// where the next field starts.
std::optional<VarintRead> read_varint(std::string_view bytes) {
  auto r = common::decode_varint64(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!r) return std::nullopt;
  return VarintRead{r->value, r->len};
}

// The numbers need no separator, since each varint marks its own end.
std::string encode_corpus(uint64_t doc_count, uint64_t total_len) {
  std::string out;
  common::put_varint64(out, doc_count);
  common::put_varint64(out, total_len);
  return out;
}

std::optional<Corpus> decode_corpus(std::string_view bytes) {
  auto a = read_varint(bytes);
  if (!a) return std::nullopt;
  // The second number starts where the first one ended. Bytes after it are ignored, so a
  // successful result does not mean that the whole input was used.
  auto b = read_varint(bytes.substr(a->len));
  if (!b) return std::nullopt;
  return Corpus{a->value, b->value};
}

}  // namespace values

}  // namespace kelvarin::storage

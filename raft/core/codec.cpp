/*
 * Converts the core's records to protobuf bytes and back. Most encoders fill a generated message
 * through the to_pb overloads and serialize it, while entries and hard states are written byte by
 * byte in the same format. Each decode function starts in parse, which bounds the length, and then
 * checks the range of an enum number before casting it to the core's type. The direct entry writer
 * gets a buffer of exactly the computed size and fills it unchecked, so the size helpers and the
 * write helpers must change together. Nothing is kept between calls.
 */
#include "raft/core/codec.h"

#include <cstring>

#include "raft/core/raftcore.pb.h"

namespace kelvarin::raft::core {
namespace {

namespace pb = ::kelvarin::raftcore;

// Enums cross by number, here and in the encoders below, so the core's enums and the protobuf ones
// must keep the same values.
void to_pb(const Entry& e, pb::Entry* out) {
  out->set_entry_type(static_cast<pb::EntryType>(e.type));
  out->set_term(e.term);
  out->set_index(e.index);
  out->set_data(e.data);
  out->set_context(e.context);
}

// Casts the type unchecked, so callers run valid_enum on it first, as decode_entry and
// decode_message do.
Entry from_pb(const pb::Entry& in) {
  Entry e;
  e.type = static_cast<EntryType>(in.entry_type());
  e.term = in.term();
  e.index = in.index();
  e.data = in.data();
  e.context = in.context();
  return e;
}

// The add_ calls append in vector order, so the output message must start empty or old members
// would stay in it.
void to_pb(const ConfState& cs, pb::ConfState* out) {
  for (auto v : cs.voters) out->add_voters(v);
  for (auto v : cs.learners) out->add_learners(v);
  for (auto v : cs.voters_outgoing) out->add_voters_outgoing(v);
  for (auto v : cs.learners_next) out->add_learners_next(v);
  out->set_auto_leave(cs.auto_leave);
}

ConfState from_pb(const pb::ConfState& in) {
  ConfState cs;
  cs.voters.assign(in.voters().begin(), in.voters().end());
  cs.learners.assign(in.learners().begin(), in.learners().end());
  cs.voters_outgoing.assign(in.voters_outgoing().begin(), in.voters_outgoing().end());
  cs.learners_next.assign(in.learners_next().begin(), in.learners_next().end());
  cs.auto_leave = in.auto_leave();
  return cs;
}

void to_pb(const SnapshotMetadata& m, pb::SnapshotMetadata* out) {
  // Asking for the mutable sub-message marks it present, so even an empty configuration leaves a
  // key and a zero length in the bytes.
  to_pb(m.conf_state, out->mutable_conf_state());
  out->set_index(m.index);
  out->set_term(m.term);
}

SnapshotMetadata from_pb(const pb::SnapshotMetadata& in) {
  SnapshotMetadata m;
  // If the bytes held no configuration, protobuf hands out a default message here and the result
  // is an empty ConfState.
  m.conf_state = from_pb(in.conf_state());
  m.index = in.index();
  m.term = in.term();
  return m;
}

void to_pb(const Snapshot& s, pb::Snapshot* out) {
  out->set_data(s.data);
  to_pb(s.metadata, out->mutable_metadata());
}

Snapshot from_pb(const pb::Snapshot& in) {
  Snapshot s;
  s.data = in.data();
  s.metadata = from_pb(in.metadata());
  return s;
}

// Both ends are accepted, so max is the highest known value. The limits passed in are literals: an
// enum that gains a value needs its limit raised in each decoder that reads it, or the new value
// is refused.
bool valid_enum(int v, int max) { return v >= 0 && v <= max; }

template <typename P>
std::string serialize(const P& p) {
  std::string out;
  p.SerializeToString(&out);
  return out;
}

// Shared first step of the decoders; the name passed in only goes into the error text. Empty input
// is valid and gives a message with every field at its default, which is how a record of zeros
// reads back.
template <typename P>
std::expected<P, std::string> parse(std::string_view bytes, const char* what) {
  P p;
  // Has to come before the cast to int below: a length of 2^31 would not fit and would turn
  // negative.
  if (bytes.size() > kMaxDecodedRecordBytes) {
    return std::unexpected(std::string("failed to decode ") + what + ": longer than " +
                           std::to_string(kMaxDecodedRecordBytes) + " bytes");
  }
  if (!p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(std::string("failed to decode ") + what);
  }
  return p;
}

// Counts seven bits per byte, with at least one byte for zero: 127 takes 1, 128 and 300 take 2,
// and the largest 64-bit value takes 10.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Zero costs nothing because write_int_field skips it; otherwise one key byte plus the varint, so
// 300 takes 3.
size_t int_field(uint64_t v) { return v == 0 ? 0 : 1 + varint_size(v); }
// Key, length and content, or nothing when empty: 200 bytes of data take 1 + 2 + 200 = 203.
size_t bytes_field(size_t len) { return len == 0 ? 0 : 1 + varint_size(len) + len; }

// Fields numbered below 16, so that each key is one byte: wire type 0 (varint), 2 (bytes). Written
// into a buffer already sized for them (see the *_field sizes above): the records that go with
// every append are written without a capacity check per byte.
char* write_varint(char* at, uint64_t v) {
  // Lowest seven bits go first, with the high bit set on every byte but the last: 300 becomes ac
  // 02.
  while (v >= 0x80) {
    *at++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<char>(v);
  return at;
}

char* write_int_field(char* at, uint32_t field, uint64_t v) {
  // Must skip exactly what int_field counts as 0, or the written length would no longer match the
  // buffer.
  if (v == 0) return at;
  *at++ = static_cast<char>(field << 3);
  return write_varint(at, v);
}

char* write_bytes_field(char* at, uint32_t field, std::string_view v) {
  // Matches bytes_field for empty input, and keeps memcpy from being called with the pointer of an
  // empty view.
  if (v.empty()) return at;
  *at++ = static_cast<char>((field << 3) | 2);
  at = write_varint(at, v.size());
  std::memcpy(at, v.data(), v.size());
  return at + v.size();
}

}  // namespace

std::string encode_entry(const Entry& e) {
  // The bytes the protobuf message gives (fields in number order, zero and empty fields left
  // out), written directly: every appended entry is encoded on the way to its sync, and filling
  // a message first copies the entry's data once more.
  std::string out;
  // The buffer is exactly entry_encoded_size(e) long and the writers do not check its end, so a
  // size that came out too small would mean writing past it. The length returned from the callback
  // becomes the string's length.
  out.resize_and_overwrite(entry_encoded_size(e), [&](char* data, size_t) {
    char* at = write_int_field(data, 1, static_cast<uint64_t>(e.type));
    at = write_int_field(at, 2, e.term);
    at = write_int_field(at, 3, e.index);
    at = write_bytes_field(at, 4, e.data);
    at = write_bytes_field(at, 5, e.context);
    return static_cast<size_t>(at - data);
  });
  return out;
}

std::string encode_hard_state(const HardState& hs) {
  // As the protobuf message gives it, written directly (it goes with every append): the vote is
  // an optional field, present whenever set, also for node 0.
  std::string out;
  // Room for the worst case, three fields of one key byte and a varint of up to 10 bytes; the
  // returned length cuts the string down to what was written.
  out.resize_and_overwrite(3 * 11, [&](char* data, size_t) {
    char* at = write_int_field(data, 1, hs.term);
    // Does not use write_int_field, which would drop a zero: a vote for node 0 has to be written
    // as 10 00 to differ from no vote.
    if (hs.vote) {
      *at++ = static_cast<char>(2 << 3);
      at = write_varint(at, *hs.vote);
    }
    at = write_int_field(at, 3, hs.commit);
    return static_cast<size_t>(at - data);
  });
  return out;
}

std::string encode_conf_state(const ConfState& cs) {
  pb::ConfState p;
  to_pb(cs, &p);
  return serialize(p);
}

std::string encode_snapshot_metadata(const SnapshotMetadata& m) {
  pb::SnapshotMetadata p;
  to_pb(m, &p);
  return serialize(p);
}

std::string encode_snapshot(const Snapshot& s) {
  pb::Snapshot p;
  to_pb(s, &p);
  return serialize(p);
}

std::string encode_message(const Message& m) {
  pb::Message p;
  p.set_msg_type(static_cast<pb::MessageType>(m.type));
  p.set_to(m.to);
  p.set_from(m.from);
  p.set_term(m.term);
  p.set_log_term(m.log_term);
  p.set_index(m.index);
  // Each entry becomes its own element in order, and a default entry still takes one, with zero
  // length, so the count survives.
  for (const auto& e : m.entries) to_pb(e, p.add_entries());
  p.set_commit(m.commit);
  // Only touched when set, since mutable_snapshot alone would make has_snapshot true for the
  // decoder.
  if (m.snapshot) to_pb(*m.snapshot, p.mutable_snapshot());
  p.set_reject(m.reject);
  p.set_reject_hint(m.reject_hint);
  p.set_context(m.context);
  return serialize(p);
}

std::string encode_conf_change(const ConfChange& cc) {
  pb::ConfChange p;
  p.set_change_type(static_cast<pb::ConfChangeType>(cc.type));
  p.set_node_id(cc.node_id);
  p.set_context(cc.context);
  return serialize(p);
}

std::string encode_conf_change_v2(const ConfChangeV2& cc) {
  pb::ConfChangeV2 p;
  p.set_transition(static_cast<pb::ConfChangeTransition>(cc.transition));
  for (const auto& c : cc.changes) {
    auto* s = p.add_changes();
    s->set_change_type(static_cast<pb::ConfChangeType>(c.type));
    s->set_node_id(c.node_id);
  }
  p.set_context(cc.context);
  return serialize(p);
}

std::expected<Entry, std::string> decode_entry(std::string_view bytes) {
  auto p = parse<pb::Entry>(bytes, "raft entry");
  if (!p) return std::unexpected(p.error());
  // Parsing can succeed with a type number the core does not have, such as 9, so it is refused
  // here before from_pb casts it.
  if (!valid_enum(p->entry_type(), 2)) return std::unexpected("raft entry: unknown entry type");
  return from_pb(*p);
}

std::expected<HardState, std::string> decode_hard_state(std::string_view bytes) {
  auto p = parse<pb::HardState>(bytes, "raft hard state");
  if (!p) return std::unexpected(p.error());
  HardState hs;
  hs.term = p->term();
  // Tests presence and not the value, so a stored 0 becomes a vote for node 0 and a missing field
  // leaves the vote unset.
  if (p->has_vote()) hs.vote = p->vote();
  hs.commit = p->commit();
  return hs;
}

std::expected<ConfState, std::string> decode_conf_state(std::string_view bytes) {
  auto p = parse<pb::ConfState>(bytes, "raft conf state");
  if (!p) return std::unexpected(p.error());
  return from_pb(*p);
}

std::expected<SnapshotMetadata, std::string> decode_snapshot_metadata(std::string_view bytes) {
  auto p = parse<pb::SnapshotMetadata>(bytes, "raft snapshot metadata");
  if (!p) return std::unexpected(p.error());
  return from_pb(*p);
}

std::expected<Snapshot, std::string> decode_snapshot(std::string_view bytes) {
  auto p = parse<pb::Snapshot>(bytes, "raft snapshot");
  if (!p) return std::unexpected(p.error());
  return from_pb(*p);
}

std::expected<Message, std::string> decode_message(std::string_view bytes) {
  auto p = parse<pb::Message>(bytes, "raft message");
  if (!p) return std::unexpected(p.error());
  if (!valid_enum(p->msg_type(), 12)) return std::unexpected("raft message: unknown message type");
  Message m;
  m.type = static_cast<MessageType>(p->msg_type());
  m.to = p->to();
  m.from = p->from();
  m.term = p->term();
  m.log_term = p->log_term();
  m.index = p->index();
  // The count comes from elements already parsed, so the reservation is bounded by the input and
  // not by a number claimed in it.
  m.entries.reserve(static_cast<size_t>(p->entries_size()));
  for (const auto& e : p->entries()) {
    // One entry of unknown type fails the whole message; nothing decoded so far is returned. The
    // limit is the same as in decode_entry and has to move with it.
    if (!valid_enum(e.entry_type(), 2)) return std::unexpected("raft message: unknown entry type");
    m.entries.push_back(from_pb(e));
  }
  m.commit = p->commit();
  if (p->has_snapshot()) m.snapshot = from_pb(p->snapshot());
  m.reject = p->reject();
  m.reject_hint = p->reject_hint();
  m.context = p->context();
  return m;
}

std::expected<ConfChange, std::string> decode_conf_change(std::string_view bytes) {
  auto p = parse<pb::ConfChange>(bytes, "raft conf change");
  if (!p) return std::unexpected(p.error());
  if (!valid_enum(p->change_type(), 2)) return std::unexpected("raft conf change: unknown type");
  ConfChange cc;
  cc.type = static_cast<ConfChangeType>(p->change_type());
  cc.node_id = p->node_id();
  cc.context = p->context();
  return cc;
}

std::expected<ConfChangeV2, std::string> decode_conf_change_v2(std::string_view bytes) {
  auto p = parse<pb::ConfChangeV2>(bytes, "raft conf change v2");
  if (!p) return std::unexpected(p.error());
  if (!valid_enum(p->transition(), 2)) {
    return std::unexpected("raft conf change v2: unknown transition");
  }
  ConfChangeV2 cc;
  cc.transition = static_cast<ConfChangeTransition>(p->transition());
  for (const auto& s : p->changes()) {
    // Checked for each change, so a single unknown type refuses the whole record, not just that
    // change.
    if (!valid_enum(s.change_type(), 2)) {
      return std::unexpected("raft conf change v2: unknown type");
    }
    cc.changes.push_back(
        ConfChangeSingle{static_cast<ConfChangeType>(s.change_type()), s.node_id()});
  }
  cc.context = p->context();
  return cc;
}

// The entry's type alone picks the decoder; the data is never probed to find out which form it
// has. The single form is widened with to_v2, so callers handle one type.
std::expected<ConfChangeV2, std::string> conf_change_of(const Entry& e) {
  switch (e.type) {
    case EntryType::ConfChangeV2:
      return decode_conf_change_v2(e.data);
    case EntryType::ConfChange: {
      auto single = decode_conf_change(e.data);
      if (!single) return std::unexpected(std::move(single.error()));
      return to_v2(*single);
    }
    default:
      return std::unexpected(std::string("not a membership change entry"));
  }
}

// Adds up the five fields that encode_entry writes. For type 2, term 7, index 300 and three bytes
// each of data and context: 2 + 2 + 3 + 5 + 5 = 17.
size_t entry_encoded_size(const Entry& e) {
  return int_field(static_cast<uint64_t>(e.type)) + int_field(e.term) + int_field(e.index) +
         bytes_field(e.data.size()) + bytes_field(e.context.size());
}

size_t entry_carried_size(const Entry& e) {
  const size_t n = entry_encoded_size(e);
  // One tag byte, the varint of the length, then the encoding: 17 bytes are carried as 19, and an
  // empty entry still costs 2.
  return 1 + varint_size(n) + n;
}

}  // namespace kelvarin::raft::core

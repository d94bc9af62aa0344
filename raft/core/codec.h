// The protobuf encoding of the core's records (package kelvarin.raftcore). Hosts store entries,
// hard states, configuration states and snapshots with these functions and send messages with
// them; the protobuf headers stay inside codec.cpp.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "raft/core/types.h"

namespace kelvarin::raft::core {

std::string encode_entry(const Entry& e);
std::string encode_hard_state(const HardState& hs);
std::string encode_conf_state(const ConfState& cs);
std::string encode_snapshot_metadata(const SnapshotMetadata& m);
std::string encode_snapshot(const Snapshot& s);
std::string encode_message(const Message& m);
std::string encode_conf_change(const ConfChange& cc);
std::string encode_conf_change_v2(const ConfChangeV2& cc);

// The longest record the decoders read: protobuf parses at most 2^31 - 1 bytes at once.
inline constexpr size_t kMaxDecodedRecordBytes = 2'147'483'647;

// Each decoder returns the decoder's error text when the bytes are not a valid record (or are
// longer than kMaxDecodedRecordBytes).
std::expected<Entry, std::string> decode_entry(std::string_view bytes);
std::expected<HardState, std::string> decode_hard_state(std::string_view bytes);
std::expected<ConfState, std::string> decode_conf_state(std::string_view bytes);
std::expected<SnapshotMetadata, std::string> decode_snapshot_metadata(std::string_view bytes);
std::expected<Snapshot, std::string> decode_snapshot(std::string_view bytes);
std::expected<Message, std::string> decode_message(std::string_view bytes);
std::expected<ConfChange, std::string> decode_conf_change(std::string_view bytes);
std::expected<ConfChangeV2, std::string> decode_conf_change_v2(std::string_view bytes);
// The membership change a ConfChange or ConfChangeV2 entry carries, in the V2 form; an error for
// a normal entry or bytes that do not decode.
std::expected<ConfChangeV2, std::string> conf_change_of(const Entry& e);

// The length of encode_entry(e), computed without encoding.
size_t entry_encoded_size(const Entry& e);
// What the entry adds to a message that carries it: its encoding behind the field's tag and
// length, a few bytes apiece that many small entries add up to more than a message's slack. The
// size that the storage's size limits count.
size_t entry_carried_size(const Entry& e);

}  // namespace kelvarin::raft::core

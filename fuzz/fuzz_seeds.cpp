// Writes a starting corpus for each fuzz target: `fuzz_seeds <dir>` fills <dir>/<target>/ with
// valid inputs, so that the fuzzers begin from real structure instead of discovering it.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "raft/core/codec.h"
#include "tulmdb/config.h"
#include "tulmdb/manifest/manifest.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/sst/table_writer.h"
#include "tulmdb/wal/wal_record.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvarin;

// Set by main before the first seed call, since seed builds its paths from it.
std::string root;

// An existing directory is kept and a file of the same name is replaced, so names must be unique
// within a target.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(fmt::format("{}/{}", root, target));
  std::ofstream(fmt::format("{}/{}/{}", root, target, name), std::ios::binary) << bytes;
}

// Gives an empty string when the file cannot be opened.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Builds real tables with the writer, one per pair of codec and index kind, then packs each into
// the single input that fuzz_table splits again.
void table_seeds() {
  common::TempDir dir("fuzz-seeds");
  int n = 0;
  for (uint8_t codec = 0; codec <= tulmdb::kMaxCodec; ++codec) {
    for (bool btree : {false, true}) {
      tulmdb::WriterOptions o;
      o.default_codec = codec;
      o.btree_index = btree;
      // Small limits make a small table varied: the 40 eight-byte keys alone come to 320 bytes
      // against a block size of 128, and value lengths fall on both sides of 64.
      o.block_size = 128;
      o.value_log_threshold = 64;
      const std::string path = dir.sub(fmt::format("{}.klog", ++n));
      auto w = tulmdb::Writer::create(path, o);
      if (!w) std::abort();
      for (int i = 0; i < 40; ++i) {
        // Zero padding makes byte order follow the number, so key-0009 is added before key-0010.
        const std::string key = fmt::format("key-{:04}", i);
        // Lengths grow by 7 and wrap at 150: 0 for i = 0, 147 for i = 21, then 4 for i = 22.
        const std::string value(i * 7 % 150, static_cast<char>('a' + i % 26));
        // The periods 9, 11 and 5 all meet at i = 0, and no two of them meet again below 40, so
        // the other entries vary at most one of these arguments.
        if (!w->add(key, value, 100 - i, i % 9 == 0 ? 5 : 0, i % 11 == 0, i % 5 == 0)) std::abort();
      }
      // The table must be finished before its files are read back below.
      if (!w->finish()) std::abort();
      const std::string klog = slurp(path);
      const std::string vlog = slurp(tulmdb::vlog_path_for(path));
      std::string in;
      // Low byte first, as fuzz_table reads it: a klog of 786 bytes (0x0312) gives 12 03 00 00.
      for (int b = 0; b < 4; ++b) in.push_back(static_cast<char>(klog.size() >> (8 * b)));
      seed("table", fmt::format("codec{}-btree{}", codec, btree), in + klog + vlog);
    }
  }
}

void wal_seeds() {
  const std::string big(300, 'v');
  const tulmdb::RecordRef a[] = {{"k1", "v1", 1, 0, 0, 0}, {"k2", "", 2, 77, 1, 0}};
  const tulmdb::RecordRef b[] = {{"\0\0\0\0\0\0\0\x02user", big, 3, -5, 0, 1}};
  // Frames are simply joined, which gives replay a second frame to find after the first.
  seed("wal", "two-frames", tulmdb::encode_frame(a) + tulmdb::encode_frame(b));
  seed("wal", "one-frame", tulmdb::encode_frame(b));
}

void manifest_seeds() {
  tulmdb::Manifest m;
  m.next_file = 42;
  m.last_seq = 1000;
  m.wal_layout = tulmdb::WalLayout::Unified;
  for (const char* name : {"a", "graph"}) {
    tulmdb::CfManifest cf;
    cf.name = name;
    cf.config = tulmdb::ColumnFamilyConfig{}.encode();
    for (uint64_t id : {7, 9}) {
      tulmdb::SstMeta s;
      s.id = id;
      s.smallest = "a";
      s.largest = "z";
      s.entries = 10;
      s.max_seq = 900;
      s.klog_bytes = 4096;
      s.level = id == 7 ? 0 : 1;
      // Only table 9 fills these fields; table 7 keeps their defaults, so one manifest holds both
      // forms.
      if (id == 9) {
        s.tier = "cold";
        s.partition = "p1";
        s.created_ns = 1'700'000'000'000'000'000;
      }
      cf.ssts.push_back(s);
    }
    m.cfs.push_back(cf);
  }
  seed("manifest", "two-families", m.encode());
  seed("manifest", "empty", tulmdb::Manifest::empty().encode());
}

void raft_seeds() {
  using namespace raft::core;
  Entry e{EntryType::Normal, 3, 17, "payload", "ctx"};
  Message msg;
  msg.type = MessageType::Append;
  msg.to = 2;
  msg.from = 1;
  msg.term = 3;
  msg.log_term = 3;
  msg.index = 16;
  msg.commit = 15;
  msg.entries = {e, Entry{EntryType::ConfChangeV2, 3, 18, "cc", ""}};
  msg.context = "c";
  Snapshot snap;
  snap.data = "state";
  snap.metadata.index = 10;
  snap.metadata.term = 2;
  snap.metadata.conf_state.voters = {1, 2, 3};
  snap.metadata.conf_state.learners = {4};
  // Copied so that the header fields and context stay the same while a snapshot takes the place of
  // the entries.
  Message with_snap = msg;
  with_snap.type = MessageType::Snapshot;
  with_snap.entries.clear();
  with_snap.snapshot = snap;
  HardState hs{3, 1, 15};
  ConfChangeV2 cc2;
  cc2.transition = ConfChangeTransition::JointExplicit;
  cc2.changes = {{ConfChangeType::AddNode, 5}, {ConfChangeType::RemoveNode, 2}};
  // The first member is the selector that fuzz_raft reduces modulo 8, so it must match that
  // switch; kind 0 appears twice, with entries and with a snapshot.
  const std::vector<std::pair<char, std::string>> all = {
      {0, encode_message(msg)},
      {0, encode_message(with_snap)},
      {1, encode_entry(e)},
      {2, encode_hard_state(hs)},
      {3, encode_conf_state(snap.metadata.conf_state)},
      {4, encode_snapshot_metadata(snap.metadata)},
      {5, encode_snapshot(snap)},
      {6, encode_conf_change(ConfChange{ConfChangeType::AddLearnerNode, 4, "x"})},
      {7, encode_conf_change_v2(cc2)}};
  int n = 0;
  // kind is added as a raw byte, not a digit, and files are named by position, 0 to 8.
  for (const auto& [kind, bytes] : all) seed("raft", fmt::format("{}", n++), kind + bytes);
}

void canonical_seeds() {
  // The message type alone (an empty message of each kind); the fuzzer grows fields from there.
  for (int i = 0; i < 12; ++i) seed("canonical", fmt::format("type{}", i), std::string(1, char(i)));
  seed("effects", "empty", "");
}

void node_seeds() {
  // A label scan's usual record: every fixed field and one integer attribute; the first byte asks
  // for the attribute (and for no name, group or summary).
  v1::NodeRecord r;
  r.set_uuid(std::string(16, '\x5A'));
  r.add_labels(1);
  r.set_name("e42");
  r.set_group_id("g42");
  r.set_acl_tag(std::string(16, '\x07'));
  r.set_created_at_us(1'700'000'000'000'000);
  v1::PValue score;
  score.set_int_value(991);
  (*r.mutable_attributes())["score"] = score;
  seed("node_decode", "entity", std::string(1, '\x04') + proto::encode_canonical(r));
  // 0x1F sets the bit of 0x04 and four more, here with no record bytes after it.
  seed("node_decode", "empty", std::string(1, '\x1F'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  table_seeds();
  wal_seeds();
  manifest_seeds();
  raft_seeds();
  canonical_seeds();
  node_seeds();
  return 0;
}

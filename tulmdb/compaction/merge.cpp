#include "tulmdb/compaction/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"

namespace kelvarin::tulmdb::compaction {

bool VersionSieve::keep(std::string_view user_key, uint64_t seq, bool tombstone,
                        int64_t expire_at) {
  const bool same_key = have_prev_ && (cmp_ != nullptr ? cmp_->compare(user_key, prev_key_) == 0
                                                       : user_key == prev_key_);
  if (!same_key) {
    prev_key_.assign(user_key);
    have_prev_ = true;
    settled_ = false;
  }
  if (seq > oldest_snapshot_) return true;
  if (settled_) return false;
  settled_ = true;
  if (!bottommost_) return true;
  // At the bottom nothing older remains for a tombstone or an expired version to hide.
  const bool expired = expire_at != 0 && expire_at <= now_;
  return !(tombstone || expired);
}

namespace {

// Removes the klog and vlog files of output `file`; a missing file is what an output that wrote
// no large value leaves, and any failure leaves only an unreferenced file.
void remove_output(const MergeParams& p, uint64_t file) {
  const auto& ops = p.file_ops ? p.file_ops : posix_file_ops();
  for (const char* ext : {"klog", "vlog"}) {
    (void)ops->remove(fmt::format("{}/{}.{}", p.dir, file, ext));
  }
}

// The table being written, one at a time.
struct Output {
  Writer writer;
  uint64_t file = 0;
  uint64_t bytes = 0;
  uint64_t index_charge = 0;
  std::optional<std::string> partition;
};

class Merger {
 public:
  Merger(std::vector<std::unique_ptr<ChildIter>> inputs, const MergeParams& p,
         const KeyRange& range)
      : inputs_(std::move(inputs)),
        p_(p),
        range_(range),
        cmp_(p.comparator ? p.comparator : std::make_shared<Bytewise>()),
        bytewise_(cmp_->is_bytewise()),
        sieve_(p.oldest_snapshot, p.bottommost, p.now, cmp_.get()),
        size_limit_(std::max<uint64_t>(p.config.write_buffer_size, 1)) {}

  // A failed merge takes back every output it wrote: nothing refers to them, and a merge tried
  // again and again (the compaction thread retries) would otherwise pile them up on the disk.
  Result<std::vector<SstMeta>> run() {
    for (;;) {
      auto r = merge();
      if (r) return r;
      out_.reset();
      for (uint64_t file : started_) remove_output(p_, file);
      started_.clear();
      if (!cut_found_) return r;
      // A key whose kept versions fit a table of their own, but not behind the keys its output
      // already held, which could not be known before its last version: merged again, with an
      // output cut before that key. Each pass learns another key, so this ends.
      cut_before_.push_back(std::move(*cut_found_));
      cut_found_.reset();
      metas_.clear();
      last_key_.clear();
      examined_key_.clear();
      have_examined_ = false;
      prev_boundary_store_.clear();
      prev_boundary_.reset();
      key_start_charge_ = 0;
      sieve_ = VersionSieve(p_.oldest_snapshot, p_.bottommost, p_.now, cmp_.get());
    }
  }

 private:
  Result<std::vector<SstMeta>> merge() {
    for (auto& in : inputs_) {
      if (range_.begin) {
        // The newest version of the first key: sequences sort descending.
        in->seek_ge(*range_.begin, ~uint64_t{0});
      } else {
        in->seek_to_first();
      }
      if (in->error()) return fail(*in->error());
    }
    for (;;) {
      ChildIter* in = choose();
      if (in == nullptr) break;
      if (range_.end && compare(in->user_key(), *range_.end) >= 0) break;
      // A second copy of one version (same key bytes and sequence, from a later input) adds
      // nothing: the earlier input's copy is the one every read takes.
      const bool repeat =
          have_examined_ && in->seq() == examined_seq_ && in->user_key() == examined_key_;
      if (!repeat) {
        examined_key_.assign(in->user_key());
        examined_seq_ = in->seq();
        have_examined_ = true;
      }
      if (!repeat && sieve_.keep(in->user_key(), in->seq(), in->tombstone(), in->expire_at())) {
        if (auto s = add(*in); !s) return fail(std::move(s.error()));
      }
      in->next();
      if (in->error()) return fail(*in->error());
    }
    if (out_) {
      if (auto s = finish_output(); !s) return fail(std::move(s.error()));
    }
    return std::move(metas_);
  }

  // Whether an earlier pass found that an output must end before `key`.
  bool cut_before(std::string_view key) const {
    return std::ranges::any_of(cut_before_,
                               [&](const std::string& k) { return compare(key, k) == 0; });
  }

  int compare(std::string_view a, std::string_view b) const {
    return bytewise_ ? bytewise_compare(a, b) : cmp_->compare(a, b);
  }

  // The input whose version comes first in internal key order; the earlier input on a tie.
  ChildIter* choose() const {
    ChildIter* best = nullptr;
    for (const auto& in : inputs_) {
      if (!in->valid()) continue;
      if (best == nullptr) {
        best = in.get();
        continue;
      }
      const int c = compare(in->user_key(), best->user_key());
      if (c < 0 || (c == 0 && in->seq() > best->seq())) best = in.get();
    }
    return best;
  }

  Status add(const ChildIter& in) {
    value_.clear();
    if (!in.tombstone()) {
      if (auto s = in.value_into(value_); !s) return s;
    }
    const std::string_view key = in.user_key();
    std::optional<std::string> name;
    std::optional<std::string_view> boundary;
    if (p_.partitions) {
      name = p_.partitions->name_of(key);
      boundary = p_.partitions->boundary(key);
    }
    bool same_key = false;
    if (out_) {
      same_key = compare(key, last_key_) == 0;
      // Partitions are named by a key's bytes, which keys the comparator calls equal need not
      // share: a later version of one key stays in its first version's table and partition.
      const bool partition_changed =
          !same_key && (boundary != prev_boundary_ || name != out_->partition);
      // A full output is cut only where the user key changes, so every version of one key
      // lands in the same table.
      // Keys that each fit a table can together overflow its index block: one output more.
      const bool index_full =
          out_->index_charge + table_index_charge(key.size()) > p_.table_index_budget;
      // Versions of one key cannot be split over two tables (a read looks into one table per
      // level): those the snapshots keep that pass a table's index fail the merge, which leaves
      // its inputs as they are, instead of a table that could not be written or read. Behind
      // other keys they only need a table of their own (see run).
      if (index_full && same_key && key_start_charge_ > 0) {
        cut_found_.emplace(key);
        return fail(TulmError::too_large("a key's versions need a table of their own"));
      }
      if (index_full && same_key) {
        return fail(TulmError::too_large(fmt::format(
            "the versions of one key that snapshots keep pass what a table's index holds ({} "
            "bytes): the merge waits for the snapshots to go",
            p_.table_index_budget)));
      }
      const bool full = (out_->bytes >= size_limit_ || index_full || cut_before(key)) && !same_key;
      if (partition_changed || full) {
        if (auto s = finish_output(); !s) return s;
      }
    }
    if (!out_) {
      if (auto s = start_output(std::move(name)); !s) return s;
    }
    if (!same_key) {
      key_start_charge_ = out_->index_charge;
      if (boundary) {
        prev_boundary_store_.assign(*boundary);
        prev_boundary_ = std::string_view(prev_boundary_store_);
      } else {
        prev_boundary_.reset();
      }
    }
    if (auto s = out_->writer.add(key, value_, in.seq(), in.expire_at(), in.tombstone(), in.aux());
        !s) {
      return s;
    }
    last_key_.assign(key);
    out_->bytes += key.size() + value_.size();
    out_->index_charge += table_index_charge(key.size());
    return {};
  }

  Status start_output(std::optional<std::string> partition) {
    WriterOptions o;
    o.compression_rules = p_.config.compression_rules;
    o.comparator = cmp_;
    o.filter_fp_rate = p_.config.filter_fp_rate;
    o.value_log_threshold = p_.config.value_log_threshold;
    o.filter_enabled = p_.config.filter_enabled;
    o.btree_index = p_.config.btree_index;
    o.block_size = 4096;
    o.expected_keys = p_.expected_keys;
    o.restart_interval = 8;
    o.default_codec = p_.config.codec_for_level(p_.target_level);
    o.file_ops = p_.file_ops;
    const uint64_t file = p_.next_file();
    auto w = Writer::create(fmt::format("{}/{}.klog", p_.dir, file), std::move(o));
    started_.push_back(file);
    if (!w) return fail(std::move(w.error()));
    out_.emplace(Output{std::move(*w), file, 0, 0, std::move(partition)});
    return {};
  }

  Status finish_output() {
    Output out = std::move(*out_);
    out_.reset();
    auto fm = out.writer.finish();
    if (!fm) return fail(std::move(fm.error()));
    SstMeta m;
    m.created_ns = p_.created_ns;
    m.smallest = std::move(fm->smallest);
    m.largest = std::move(fm->largest);
    m.partition = std::move(out.partition);
    m.id = out.file;
    m.entries = fm->entries;
    m.tombstones = fm->tombstones;
    m.max_seq = fm->max_seq;
    m.klog_bytes = fm->klog_bytes;
    m.vlog_bytes = fm->vlog_bytes;
    m.reclaimable = fm->reclaimable;
    m.level = p_.target_level;
    metas_.push_back(std::move(m));
    return {};
  }

  std::vector<std::unique_ptr<ChildIter>> inputs_;
  const MergeParams& p_;
  const KeyRange& range_;
  std::shared_ptr<const Comparator> cmp_;
  bool bytewise_;
  VersionSieve sieve_;
  uint64_t size_limit_;
  std::optional<Output> out_;
  std::vector<SstMeta> metas_;
  std::vector<uint64_t> started_;  // the file numbers of every output begun
  std::string value_;
  std::string last_key_;
  std::string examined_key_;
  uint64_t examined_seq_ = 0;
  bool have_examined_ = false;
  std::string prev_boundary_store_;
  std::optional<std::string_view> prev_boundary_;
  // The output's index charge before the current key's first version.
  uint64_t key_start_charge_ = 0;
  // Keys an output is cut before, and the one this pass found (see run).
  std::vector<std::string> cut_before_;
  std::optional<std::string> cut_found_;
};

}  // namespace

Result<std::vector<SstMeta>> merge_inputs(std::vector<std::unique_ptr<ChildIter>> inputs,
                                          const MergeParams& params, const KeyRange& range) {
  if (!params.next_file) return fail(TulmError::invalid_args("compaction needs a file numberer"));
  Merger m(std::move(inputs), params, range);
  return m.run();
}

std::vector<std::string> split_keys(const std::vector<std::shared_ptr<const Reader>>& tables,
                                    const Comparator& cmp, size_t parts) {
  if (parts < 2) return {};
  // A sample of the block index keys, at most about 64 per part, evenly spread over each table.
  size_t blocks = 0;
  for (const auto& t : tables) blocks += t->index().size();
  const size_t stride = std::max<size_t>(1, blocks / (64 * parts));
  std::vector<std::string_view> sample;
  sample.reserve(blocks / stride + tables.size());
  for (const auto& t : tables) {
    const auto& index = t->index();
    for (size_t i = stride - 1; i < index.size(); i += stride) sample.push_back(index[i].key);
  }
  auto less = [&](std::string_view a, std::string_view b) {
    return (cmp.is_bytewise() ? bytewise_compare(a, b) : cmp.compare(a, b)) < 0;
  };
  std::sort(sample.begin(), sample.end(), less);
  std::vector<std::string> bounds;
  for (size_t p = 1; p < parts; ++p) {
    const std::string_view k =
        sample.empty() ? std::string_view() : sample[sample.size() * p / parts];
    // Each bound above the previous one, and above the smallest sampled key, so that no range is
    // empty by construction.
    if (sample.empty() || !less(sample.front(), k)) continue;
    if (!bounds.empty() && !less(bounds.back(), k)) continue;
    bounds.emplace_back(k);
  }
  return bounds;
}

Result<std::vector<SstMeta>> merge_ranges(
    const std::function<std::vector<std::unique_ptr<ChildIter>>()>& make_inputs,
    const std::vector<std::string>& bounds, const MergeParams& params) {
  const size_t n = bounds.size() + 1;
  std::vector<KeyRange> ranges(n);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) ranges[i].begin = bounds[i - 1];
    if (i + 1 < n) ranges[i].end = bounds[i];
  }
  std::vector<std::optional<Result<std::vector<SstMeta>>>> results(n);
  std::vector<std::exception_ptr> thrown(n);
  auto run_one = [&](size_t i) {
    try {
      results[i] = merge_inputs(make_inputs(), params, ranges[i]);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back(run_one, i);
    } catch (...) {
      run_one(i);  // no thread to be had: this range runs here, after the others started
    }
  }
  run_one(0);
  for (auto& t : threads) t.join();
  for (const auto& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
  // One range failed: the merge did, and the others' outputs go as its own did.
  for (auto& r : results) {
    if (*r) continue;
    for (auto& done : results) {
      if (!*done) continue;
      for (const auto& m : **done) remove_output(params, m.id);
    }
    return fail(std::move(r->error()));
  }
  std::vector<SstMeta> out;
  for (auto& r : results) {
    for (auto& m : **r) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kelvarin::tulmdb::compaction

#include "tulmdb/iterator/child_iter.h"

#include "tulmdb/memtable/memtable.h"
#include "tulmdb/sst/table_reader.h"

namespace kelvarin::tulmdb {

uint64_t key_prefix_of(std::string_view key) {
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i) {
    p = (p << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0u);
  }
  return p;
}

namespace {

class MemChild final : public ChildIter {
 public:
  explicit MemChild(std::shared_ptr<Memtable> mem) : it_(std::move(mem)) {}

  bool valid() const override { return it_.valid(); }
  void seek_to_first() override { it_.seek_to_first(); }
  void seek_to_last() override { it_.seek_to_last(); }
  void seek_ge(std::string_view key, uint64_t seq) override { it_.seek_ge(key, seq); }
  void seek_le(std::string_view key, uint64_t seq) override { it_.seek_le(key, seq); }
  void next() override { it_.next(); }
  void prev() override { it_.prev(); }

  std::string_view user_key() const override { return it_.user_key(); }
  uint64_t seq() const override { return it_.seq(); }
  int64_t expire_at() const override { return it_.val().expire_at; }
  bool tombstone() const override { return it_.val().tombstone(); }
  bool aux() const override { return it_.val().aux(); }
  uint64_t key_prefix() const override { return key_prefix_of(it_.user_key()); }
  Status value_into(std::string& out) const override {
    out.append(it_.val().value);
    return {};
  }
  const std::optional<TulmError>& error() const override { return no_error_; }

 private:
  LazyMemIter it_;
  std::optional<TulmError> no_error_;
};

class TableChild final : public ChildIter {
 public:
  TableChild(std::shared_ptr<const Reader> reader, bool fill_cache)
      : it_(std::move(reader), fill_cache) {}

  bool valid() const override { return it_.valid() && !it_.error(); }
  void seek_to_first() override { it_.seek_to_first(); }
  void seek_to_last() override { it_.seek_to_last(); }
  void seek_ge(std::string_view key, uint64_t seq) override { it_.seek(key, seq); }
  void seek_le(std::string_view key, uint64_t seq) override { it_.seek_for_prev(key, seq); }
  void next() override { it_.next(); }
  void prev() override { it_.prev(); }

  std::string_view user_key() const override { return it_.key(); }
  uint64_t seq() const override { return it_.seq(); }
  int64_t expire_at() const override { return it_.expire_at(); }
  bool tombstone() const override { return it_.tombstone(); }
  bool aux() const override { return it_.aux(); }
  uint64_t key_prefix() const override { return it_.key_prefix(); }
  Status value_into(std::string& out) const override { return it_.value_into(out); }
  const std::optional<TulmError>& error() const override { return it_.error(); }

 private:
  SstIterator it_;
};

}  // namespace

std::unique_ptr<ChildIter> mem_child(std::shared_ptr<Memtable> mem) {
  return std::make_unique<MemChild>(std::move(mem));
}

std::unique_ptr<ChildIter> table_child(std::shared_ptr<const Reader> reader, bool fill_cache) {
  return std::make_unique<TableChild>(std::move(reader), fill_cache);
}

}  // namespace kelvarin::tulmdb

// An ordered concurrent skip map from internal keys to versions, one per memtable shard.
//
// Internal key bytes are the user key followed by an 8-byte trailer, the bitwise complement of the
// sequence number stored big-endian, so that for equal user keys a plain byte comparison of the
// trailers puts the newest version first.
//
// Insertion is lock-free (compare-and-swap on each level's links). Nodes are never unlinked while
// the map lives, so a node pointer stays valid for as long as the map does and cursors can step
// from it while other threads insert. Inserting a key equal to an existing one swaps the node's
// version pointer. Versions live in the map's arena like the nodes, a replaced one included, so a
// version pointer stays valid for as long as the map does too.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tulmdb/comparator.h"

namespace kelvarin::tulmdb {

inline constexpr size_t kSeqTrailerLen = 8;

// The longest value a version holds and the longest internal key a node holds: both lengths are
// 32-bit fields.
inline constexpr uint64_t kMaxVersionValueLen = UINT32_MAX;
inline constexpr uint64_t kMaxInternalKeyLen = UINT32_MAX;

// The value side of one version, in the map's arena: this header, then the value bytes, then the
// internal key of a replacing version whose key bytes differ from the node's (a comparator that
// calls different byte strings equal); most versions have none. Immutable once published.
struct Val {
  int64_t expire_at = 0;
  uint32_t value_len = 0;
  uint32_t key_len = 0;  // 0: the node's own key
  uint8_t flags = 0;     // bit 0 tombstone, bit 1 expire_at set, bit 4 aux

  std::string_view value() const { return {reinterpret_cast<const char*>(this + 1), value_len}; }
  // The internal key of the version that replaced the original one; only when key_len is set.
  std::string_view key() const {
    return {reinterpret_cast<const char*>(this + 1) + value_len, key_len};
  }
};

inline constexpr uint8_t kFlagTombstone = 0x01;
inline constexpr uint8_t kFlagExpire = 0x02;
inline constexpr uint8_t kFlagValueLog = 0x04;
inline constexpr uint8_t kFlagAux = 0x10;

// Appends user key + complemented big-endian sequence to out.
void append_internal_key(std::string& out, std::string_view user_key, uint64_t seq);
inline std::string make_internal_key(std::string_view user_key, uint64_t seq) {
  std::string k;
  k.reserve(user_key.size() + kSeqTrailerLen);
  append_internal_key(k, user_key, seq);
  return k;
}
// The parts of internal key bytes (at least 8 bytes; shorter is an invariant violation).
std::string_view ikey_user_key(std::string_view ikey);
uint64_t ikey_seq(std::string_view ikey);

// Internal key order: user keys by `cmp` (bytewise when null), then sequence descending.
int compare_internal_keys(const Comparator* cmp, std::string_view a, std::string_view b);

class SkipMap {
 public:
  static constexpr int kMaxHeight = 32;

  class Node {
   public:
    std::string_view ikey() const { return {key_data(), key_len_}; }
    std::string_view user_key_bytes() const { return ikey_user_key(ikey()); }
    uint64_t seq() const { return ikey_seq(ikey()); }
    // The current version.
    const Val* val() const { return val_.load(std::memory_order_acquire); }
    // The user key of the current version (the node's own unless a replacement changed it).
    std::string_view user_key() const {
      const Val* v = val();
      return v->key_len != 0 ? ikey_user_key(v->key()) : user_key_bytes();
    }
    const Node* next() const { return link(0).load(std::memory_order_acquire); }

   private:
    friend class SkipMap;
    std::atomic<Node*>& link(int level) const {
      return reinterpret_cast<std::atomic<Node*>*>(const_cast<Node*>(this) + 1)[level];
    }
    const char* key_data() const {
      return reinterpret_cast<const char*>(reinterpret_cast<const std::atomic<Node*>*>(this + 1) +
                                           height_);
    }

    std::atomic<Val*> val_;
    uint32_t key_len_;
    uint32_t height_;
  };

  // `cmp` null means bytewise user-key order. The comparator must outlive the map.
  explicit SkipMap(const Comparator* cmp);
  ~SkipMap();
  SkipMap(const SkipMap&) = delete;
  SkipMap& operator=(const SkipMap&) = delete;

  // Where recent inserts of one writer left their nodes, so that an insert of a key a little
  // above one of them starts its search there instead of at the head. A commit's records of one
  // shard come in a few ascending runs (one or two per column family, interleaved), and a search
  // from the last node of the right run mostly ends after one comparison. Belongs to one thread
  // and one map; a finger that went stale (other writers linked nodes near it) only costs a
  // full search.
  class Fingers {
   public:
    static constexpr int kMax = 4;
    // Forgets every finger, before the writer turns to another map.
    void clear() { n_ = 0; }

   private:
    friend class SkipMap;
    struct Finger {
      const Node* node;  // the node this finger's last insert linked
      uint64_t used;     // when it was last used, to drop the longest unused
      int top;           // levels recorded below; those above are the head and the end
      Node* preds[kMaxHeight];
      Node* succs[kMaxHeight];
    };
    // Ascending by node key.
    Finger f_[kMax];
    int n_ = 0;
    uint64_t clock_ = 0;
  };

  // Inserts the version (ikey, value, expire_at, flags), copying the bytes into the arena. An
  // entry with an equal internal key gets the new version instead. Returns true for a
  // replacement. With `fingers`, the search may start from one of them, and they are updated.
  bool insert(std::string_view ikey, std::string_view value, int64_t expire_at, uint8_t flags,
              Fingers* fingers = nullptr);

  // One insert of a group placed together.
  struct PlacedInsert {
    SkipMap* map;
    std::string_view ikey;
    std::string_view value;
    int64_t expire_at;
    uint8_t flags;
  };
  // Where one insert goes, searched for ahead of it: its node, already built (its height
  // counted in its map's), and the links around its key on every level below the map's height
  // then.
  struct Placement {
    Node* node;
    Val* val;
    int levels;
    Node* preds[kMaxHeight];
    Node* succs[kMaxHeight];
  };
  // Builds the node of each insert and searches for its place, the searches advancing in turns
  // as in `lower_bound_many`: a commit's few records land in different maps, and searched one
  // after the other each walk, and each node's first stores into fresh arena lines, waited out
  // its own cache misses. At most 64 at once; the same map may come more than once.
  static void place_many(const PlacedInsert* inserts, size_t n, Placement* out);
  // `insert` of a placed one, from its placement. Links that changed since it was found
  // (another insert between, an earlier one of the same group included) fail their exchange and
  // are searched again, as a stale finger's are. A node left unused (the key was there already)
  // stays in the arena, as one built for a failed attempt does.
  static bool insert_placed(const PlacedInsert& insert, Placement& placed);

  const Node* first() const { return head_->link(0).load(std::memory_order_acquire); }
  const Node* last() const;
  // First entry >= ikey (> ikey when not inclusive), or null.
  const Node* lower_bound(std::string_view ikey, bool inclusive) const;
  // Last entry <= ikey (< ikey when not inclusive), or null.
  const Node* upper_bound(std::string_view ikey, bool inclusive) const;
  // The same searches in several maps at once, all for one key: out[i] gets maps[i]'s answer.
  // The walks advance in turns, each prefetching its next node, so that their cache misses
  // overlap instead of queuing one behind the other; a memtable positions all its shards so.
  static void lower_bound_many(const SkipMap* const* maps, size_t n, std::string_view ikey,
                               bool inclusive, const Node** out);
  static void upper_bound_many(const SkipMap* const* maps, size_t n, std::string_view ikey,
                               bool inclusive, const Node** out);
  // The entry before `n` (a search, since links only point forward), or null.
  const Node* prev(const Node* n) const { return upper_bound(n->ikey(), false); }

  const Comparator* comparator() const { return cmp_; }
  // Whether the links of every level run in ascending internal key order: searches rely on it
  // and level 0 alone does not show it. A full walk, for checks in tests.
  bool links_ascend() const;

 private:
  int compare(const Node* n, std::string_view ikey) const;
  bool insert_at(std::string_view ikey, std::string_view value, int64_t expire_at, uint8_t flags,
                 Fingers* fingers, Placement* placed);
  // A new node's height, drawn and counted in the map's height before any search for its place,
  // so that every search for it covers all of its levels.
  int raise_height();
  template <bool kLower>
  static void bound_many(const SkipMap* const* maps, size_t n, std::string_view ikey,
                         bool inclusive, const Node** out);
  // preds[l] < ikey <= succs[l] for every level below the map's height at the time, which it
  // returns; the levels above it are left as they were.
  int find(std::string_view ikey, Node** preds, Node** succs) const;
  // The same from `tail_` without a search, when it holds for ikey at every level; false when it
  // does not (a key that is not above the last one appended fails at the first comparison).
  // The height the levels were set below goes to `*levels`.
  bool find_after_tail(std::string_view ikey, Node** preds, Node** succs, int* levels) const;
  // The same from a finger whose node is below ikey; false when the links around it changed in
  // a way that calls for a full search.
  // Likewise only the levels below `*levels` are set.
  bool find_from_finger(const Fingers::Finger& f, std::string_view ikey, Node** preds, Node** succs,
                        int* levels) const;
  // The finger with the highest node below ikey, or null (also when one holds ikey itself).
  Fingers::Finger* pick_finger(Fingers& fs, std::string_view ikey) const;
  // Records where the insert of `node` (height h) left off, in `f` or, when null, in a new
  // finger below all others; the search set the levels of preds and succs below `levels`.
  void record_finger(Fingers& fs, Fingers::Finger* f, Node* node, int h, Node* const* preds,
                     Node* const* succs, int levels) const;
  Node* new_node(std::string_view ikey, int height, Val* val);
  // A version in the arena; `key` only for a replacement whose key bytes differ.
  Val* new_val(std::string_view value, int64_t expire_at, uint8_t flags, std::string_view key);
  static int random_height();

  // A lock-free bump allocator, freed all at once with the map: nodes are never unlinked and
  // versions never freed before the map.
  class Arena {
   public:
    Arena();
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    void* alloc(size_t bytes);

   private:
    struct Chunk {
      char* base;
      size_t size;
      std::atomic<size_t> used;
      Chunk* prev;
    };
    static Chunk* new_chunk(size_t size, Chunk* prev);
    std::atomic<Chunk*> chunk_;
    std::atomic<Chunk*> large_{nullptr};  // blocks of single oversized allocations
    std::atomic<bool> growing_{false};    // a writer is mapping the next chunk
  };

  const Comparator* cmp_;
  // Nodes and versions in separate arenas: packing the nodes together keeps searches, which
  // touch only nodes, cache- and TLB-friendly.
  Arena nodes_;
  Arena vals_;
  Node* head_;
  std::atomic<int> height_{1};
  // Where the last node appended at the end of the map sits, level by level: the node itself on
  // its own levels, its predecessors above them. In an ascending load (a sequential fill) the
  // next key goes right after it, and checking these links costs far less than a search from the
  // head. Entry l is always the head or a node linked on level l (stored once the whole node is
  // linked), so a stale or mixed set is only a failed check, never a wrong link.
  std::atomic<Node*> tail_[kMaxHeight];
};

}  // namespace kelvarin::tulmdb

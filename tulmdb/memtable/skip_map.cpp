#include "tulmdb/memtable/skip_map.h"

#include <algorithm>
#include <climits>
#include <new>
#include <random>
#include <thread>

#include "common/coding.h"
#include "common/error.h"

namespace kelvarin::tulmdb {

void append_internal_key(std::string& out, std::string_view user_key, uint64_t seq) {
  out.append(user_key);
  common::put_be64(out, ~seq);
}

std::string_view ikey_user_key(std::string_view ikey) {
  if (ikey.size() < kSeqTrailerLen) KV_FATAL("internal key shorter than its sequence trailer");
  return ikey.substr(0, ikey.size() - kSeqTrailerLen);
}

uint64_t ikey_seq(std::string_view ikey) {
  if (ikey.size() < kSeqTrailerLen) KV_FATAL("internal key shorter than its sequence trailer");
  return ~common::get_be64(ikey.data() + ikey.size() - kSeqTrailerLen);
}

namespace {

// Bytewise user keys from byte `from` on, then the trailers, eight bytes at a time: the skip map
// compares on every search step, and a call into memcmp per step costs more than the comparison
// itself. The first `from` bytes of both user keys must be known equal (so both are at least that
// long); `*same` gets the length, a multiple of eight, of a prefix of the user keys found equal.
// The last partial word of the shorter user key is read as a whole word too: the trailer follows
// it in both keys, so the read stays inside them, and the bytes past the user key are shifted
// out before the words are compared.
inline int compare_bytewise_internal_keys_from(std::string_view a, std::string_view b,
                                               size_t from, size_t* same) {
  const size_t ua = a.size() - kSeqTrailerLen, ub = b.size() - kSeqTrailerLen;
  const size_t n = ua < ub ? ua : ub;
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      *same = i;
      x = common::get_be64(a.data() + i);
      y = common::get_be64(b.data() + i);
      return x < y ? -1 : 1;
    }
  }
  *same = i;
  if (i < n) {
    const unsigned drop = static_cast<unsigned>(8 * (i + 8 - n));  // 8..56
    const uint64_t x = common::get_be64(a.data() + i) >> drop;
    const uint64_t y = common::get_be64(b.data() + i) >> drop;
    if (x != y) return x < y ? -1 : 1;
  }
  if (ua != ub) return ua < ub ? -1 : 1;
  // Complemented big-endian trailers: numeric order is descending sequence order.
  const uint64_t x = common::get_be64(a.data() + ua), y = common::get_be64(b.data() + ub);
  return x < y ? -1 : (x > y ? 1 : 0);
}

inline int compare_bytewise_internal_keys(std::string_view a, std::string_view b) {
  size_t same;
  return compare_bytewise_internal_keys_from(a, b, 0, &same);
}

// A node's key against a search key, both at least a trailer long (nodes by construction, search
// keys checked once per search): bytewise maps compare inline.
inline int node_compare(const Comparator* cmp, std::string_view node_ikey, std::string_view ikey) {
  return cmp == nullptr ? compare_bytewise_internal_keys(node_ikey, ikey)
                        : compare_internal_keys(cmp, node_ikey, ikey);
}

// Whether a search for ikey keeps track of the prefix it shares with the nodes around it. Keeping
// it costs a few instructions a step, repaid only by skipping words before the key's last: a user
// key of two words or less (random keys of a fill) would pay for nothing.
inline bool tracks_shared_prefix(const Comparator* cmp, std::string_view ikey) {
  return cmp == nullptr && ikey.size() >= kSeqTrailerLen + 24;
}

}  // namespace

int compare_internal_keys(const Comparator* cmp, std::string_view a, std::string_view b) {
  if (a.size() < kSeqTrailerLen || b.size() < kSeqTrailerLen) {
    KV_FATAL("internal key shorter than its sequence trailer");
  }
  if (cmp == nullptr) return compare_bytewise_internal_keys(a, b);
  std::string_view ua = ikey_user_key(a), ub = ikey_user_key(b);
  int c = cmp->compare(ua, ub);
  if (c != 0) return c;
  // Complemented big-endian trailers: byte order is descending sequence order.
  return std::memcmp(a.data() + ua.size(), b.data() + ub.size(), kSeqTrailerLen);
}

namespace {

uint64_t next_random() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return s == 0 ? 0x9E3779B97F4A7C15ULL : s;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

int SkipMap::random_height() {
  // Branching factor 4: each further level with probability 1/4.
  uint64_t r = next_random();
  int h = 1;
  while (h < kMaxHeight && (r & 3) == 0) {
    ++h;
    r >>= 2;
    if (r == 0) r = next_random();
  }
  return h;
}

namespace {
// Chunks start small, so that the many short-lived private memtables stay cheap, and double up to
// this size. A chunk this large is mapped from the system on its own, and unmapping it stops every
// processor that runs one of our threads to flush its TLB. With 256 KiB chunks a 64 MiB memtable
// (16 shards, two arenas each) went in hundreds of such unmaps, a third of the compaction thread's
// time in a fill's profile (it frees the flushed memtables), each one interrupting the threads
// running beside it. Pages of a chunk that are never touched take no memory.
constexpr size_t kChunkSize = 2 * 1024 * 1024;
constexpr size_t kFirstChunkSize = 4096;
// Larger allocations get a block of their own instead of leaving a chunk's tail unused.
constexpr size_t kOwnBlockSize = 32 * 1024;
}  // namespace

SkipMap::Arena::Chunk* SkipMap::Arena::new_chunk(size_t size, Chunk* prev) {
  auto* c = new Chunk;
  c->base = static_cast<char*>(::operator new(size));
  c->size = size;
  c->used.store(0, std::memory_order_relaxed);
  c->prev = prev;
  return c;
}

SkipMap::Arena::Arena() : chunk_(new_chunk(kFirstChunkSize, nullptr)) {}

SkipMap::Arena::~Arena() {
  for (Chunk* list : {chunk_.load(), large_.load()}) {
    while (list != nullptr) {
      Chunk* prev = list->prev;
      ::operator delete(list->base);
      delete list;
      list = prev;
    }
  }
}

void* SkipMap::Arena::alloc(size_t bytes) {
  bytes = (bytes + 7) & ~size_t{7};
  // Only large values get a block of their own; the rest share chunks, which grow to fit.
  if (bytes > kOwnBlockSize) {
    Chunk* c = new_chunk(bytes, nullptr);
    c->used.store(bytes, std::memory_order_relaxed);
    Chunk* head = large_.load(std::memory_order_relaxed);
    do {
      c->prev = head;
    } while (!large_.compare_exchange_weak(head, c, std::memory_order_release,
                                           std::memory_order_relaxed));
    return c->base;
  }
  for (;;) {
    Chunk* c = chunk_.load(std::memory_order_acquire);
    size_t off = c->used.fetch_add(bytes, std::memory_order_relaxed);
    if (off + bytes <= c->size) return c->base + off;
    // Full. Writers that fill a chunk together all get here at once: one of them maps the next
    // chunk while the others wait for it, instead of each mapping one and all but one unmapping
    // theirs at once.
    if (growing_.exchange(true, std::memory_order_acquire)) {
      // Until the chunk is there, or the one mapping it gave up (out of memory): then try again.
      while (chunk_.load(std::memory_order_acquire) == c &&
             growing_.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      continue;
    }
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false, std::memory_order_release); }
    } done{growing_};
    if (chunk_.load(std::memory_order_acquire) != c) continue;
    const size_t grown = c->size < kChunkSize / 2 ? c->size * 2 : kChunkSize;
    chunk_.store(new_chunk(std::max(grown, bytes), c), std::memory_order_release);
  }
}

SkipMap::Node* SkipMap::new_node(std::string_view ikey, int height, Val* val) {
  if (height < 1 || height > kMaxHeight) KV_FATAL("skip map node height out of range");
  if (ikey.size() > kMaxInternalKeyLen) KV_FATAL("internal key too large");
  size_t bytes = sizeof(Node) + sizeof(std::atomic<Node*>) * height + ikey.size();
  void* mem = nodes_.alloc(bytes);
  auto* n = static_cast<Node*>(mem);
  new (&n->val_) std::atomic<Val*>(val);
  n->key_len_ = static_cast<uint32_t>(ikey.size());
  n->height_ = static_cast<uint32_t>(height);
  auto* links = reinterpret_cast<std::atomic<Node*>*>(n + 1);
  for (int i = 0; i < height; ++i) new (&links[i]) std::atomic<Node*>(nullptr);
  if (!ikey.empty()) std::memcpy(const_cast<char*>(n->key_data()), ikey.data(), ikey.size());
  return n;
}

SkipMap::SkipMap(const Comparator* cmp) : cmp_(cmp), head_(new_node({}, kMaxHeight, nullptr)) {
  for (auto& t : tail_) t.store(head_, std::memory_order_relaxed);
}

Val* SkipMap::new_val(std::string_view value, int64_t expire_at, uint8_t flags,
                      std::string_view key) {
  if (value.size() > kMaxVersionValueLen || key.size() > kMaxInternalKeyLen) {
    KV_FATAL("version too large");
  }
  void* mem = vals_.alloc(sizeof(Val) + value.size() + key.size());
  auto* v = new (mem) Val;
  v->expire_at = expire_at;
  v->value_len = static_cast<uint32_t>(value.size());
  v->key_len = static_cast<uint32_t>(key.size());
  v->flags = flags;
  char* bytes = reinterpret_cast<char*>(v + 1);
  if (!value.empty()) std::memcpy(bytes, value.data(), value.size());
  if (!key.empty()) std::memcpy(bytes + value.size(), key.data(), key.size());
  return v;
}

// Nodes and versions all go with their arenas.
SkipMap::~SkipMap() = default;

namespace {
// A node's key follows its links, often on the next cache line, and where it starts is known
// only once the node's height is read: both lines are fetched together.
inline void prefetch_node(const SkipMap::Node* p) {
  if (p == nullptr) return;
  __builtin_prefetch(p);
  __builtin_prefetch(reinterpret_cast<const char*>(p) + 64);
}
}  // namespace

// Every node a walk compares lies between the node it stands on and the node it stopped before on
// the level above (links ascend, and a node linked between them later is between them too), and
// with a bytewise comparator the user keys between two keys share every byte of a prefix the two
// share with each other. So the words the search key shares with both of them are skipped: a
// search for a key of one family, whose keys share their first word or two, compares only the
// words after those once its bounds are in that family.
int SkipMap::find(std::string_view ikey, Node** preds, Node** succs) const {
  const int top = height_.load(std::memory_order_acquire);
  auto walk = [&]<bool kTrack>() {
    Node* x = head_;
    // The node the walk stopped before on the level above: met again, it is known not to be
    // below the key.
    const Node* stop = nullptr;
    // Prefix lengths the key shares with x and with stop, and the lesser of the two as it was
    // when the walk came down to this level: a node between x and the key shares at least as
    // much with the key as x does, so the walk's later nodes only share more, and the level
    // keeps it.
    size_t lo_same = 0, hi_same = 0, from = 0;
    for (int l = top - 1; l >= 0; --l) {
      Node* n = x->link(l).load(std::memory_order_acquire);
      for (;;) {
        if (n == nullptr || n == stop) break;
        // As in lower_bound: the way down is fetched while n is compared.
        if (l > 0) prefetch_node(x->link(l - 1).load(std::memory_order_relaxed));
        if constexpr (kTrack) {
          size_t same;
          if (compare_bytewise_internal_keys_from(n->ikey(), ikey, from, &same) >= 0) {
            hi_same = same;
            break;
          }
          lo_same = same;
        } else {
          if (node_compare(cmp_, n->ikey(), ikey) >= 0) break;
        }
        x = n;
        n = x->link(l).load(std::memory_order_acquire);
      }
      if constexpr (kTrack) {
        if (n == nullptr) hi_same = 0;
        from = std::min(lo_same, hi_same);
      }
      stop = n;
      preds[l] = x;
      succs[l] = n;
    }
  };
  if (tracks_shared_prefix(cmp_, ikey)) {
    walk.operator()<true>();
  } else {
    walk.operator()<false>();
  }
  return top;
}

bool SkipMap::find_after_tail(std::string_view ikey, Node** preds, Node** succs,
                              int* levels) const {
  const int top = height_.load(std::memory_order_acquire);
  *levels = top;
  // The head is below every key, and so is a node already found below it on a lower level.
  const Node* below = head_;
  for (int l = 0; l < top; ++l) {
    Node* p = tail_[l].load(std::memory_order_acquire);
    if (p != below && p != head_) {
      if (node_compare(cmp_, p->ikey(), ikey) >= 0) return false;
      below = p;
    }
    Node* n = p->link(l).load(std::memory_order_acquire);
    if (n != nullptr && node_compare(cmp_, n->ikey(), ikey) < 0) return false;
    preds[l] = p;
    succs[l] = n;
  }
  return true;
}

// A finger holds, level by level, a node at or below its own node and the link that node had on
// that level, which was above its own node. Once one level's current link is found not below
// ikey, a higher level whose link is still the recorded one needs no comparison: the recorded
// node is above the finger's node, so above the lower level's node, and it is linked on the lower
// level too (levels are linked bottom up), so it is not before that level's link. The levels
// below the lowest such level are searched down from the finger's nodes.
namespace {
// A search from a finger that has to climb more levels than this to get past the key gives up.
constexpr int kFarFingerLevels = 4;
}  // namespace

bool SkipMap::find_from_finger(const Fingers::Finger& f, std::string_view ikey, Node** preds,
                               Node** succs, int* levels) const {
  const int top = height_.load(std::memory_order_acquire);
  *levels = top;
  auto pred_at = [&](int l) { return l < f.top ? f.preds[l] : head_; };
  auto succ_at = [&](int l) { return l < f.top ? f.succs[l] : nullptr; };
  int reached = top;           // the lowest level whose link is known not below ikey
  const Node* past = nullptr;  // the last node compared and found not below ikey
  for (int l = 0; l < top; ++l) {
    Node* p = pred_at(l);
    Node* n = p->link(l).load(std::memory_order_acquire);
    bool reaches = n == nullptr || n == past || (reached < top && n == succ_at(l));
    if (!reaches) {
      reaches = node_compare(cmp_, n->ikey(), ikey) >= 0;
      if (reaches) {
        past = n;
      } else if (reached < top) {
        // Another writer linked a node below ikey on this level only: search from the head.
        return false;
      } else if (l >= kFarFingerLevels) {
        // The key is far from the finger (hundreds of nodes on): a search from the head costs
        // less than the rest of this one.
        return false;
      }
    }
    if (reaches && reached == top) reached = l;
    preds[l] = p;
    succs[l] = n;
  }
  // Down from the lowest level reached, each level from the finger's node unless the level above
  // already moved past it; as in find, the node the level above stopped before ends a walk.
  const Node* stop = reached < top ? succs[reached] : nullptr;
  Node* x = nullptr;
  bool moved = false;
  for (int l = reached - 1; l >= 0; --l) {
    if (!moved) x = pred_at(l);
    Node* n = x->link(l).load(std::memory_order_acquire);
    while (n != nullptr && n != stop && node_compare(cmp_, n->ikey(), ikey) < 0) {
      x = n;
      moved = true;
      n = x->link(l).load(std::memory_order_acquire);
    }
    stop = n;
    preds[l] = x;
    succs[l] = n;
  }
  return true;
}

SkipMap::Fingers::Finger* SkipMap::pick_finger(Fingers& fs, std::string_view ikey) const {
  for (int i = fs.n_ - 1; i >= 0; --i) {
    const int c = node_compare(cmp_, fs.f_[i].node->ikey(), ikey);
    if (c < 0) return &fs.f_[i];
    if (c == 0) return nullptr;
  }
  return nullptr;
}

void SkipMap::record_finger(Fingers& fs, Fingers::Finger* f, Node* node, int h, Node* const* preds,
                            Node* const* succs, int levels) const {
  if (f == nullptr) {
    // The new node is below every finger's: its finger goes first, in place of the one unused
    // longest when all are taken.
    int end = fs.n_;
    if (fs.n_ == Fingers::kMax) {
      end = 0;
      for (int i = 1; i < fs.n_; ++i) {
        if (fs.f_[i].used < fs.f_[end].used) end = i;
      }
    } else {
      ++fs.n_;
    }
    for (int i = end; i > 0; --i) fs.f_[i] = fs.f_[i - 1];
    f = &fs.f_[0];
  }
  // Levels the map grew since the search count as the head's and the end's.
  const int top = std::min(levels, height_.load(std::memory_order_acquire));
  f->node = node;
  f->used = ++fs.clock_;
  f->top = top;
  for (int l = 0; l < h; ++l) {
    f->preds[l] = node;
    f->succs[l] = node->link(l).load(std::memory_order_acquire);
  }
  // A search from the finger wrote its levels in place.
  if (preds != f->preds) {
    for (int l = h; l < top; ++l) {
      f->preds[l] = preds[l];
      f->succs[l] = succs[l];
    }
  }
}

int SkipMap::raise_height() {
  const int h = random_height();
  int cur = height_.load(std::memory_order_relaxed);
  while (h > cur && !height_.compare_exchange_weak(cur, h, std::memory_order_acq_rel)) {
  }
  return h;
}

bool SkipMap::insert(std::string_view ikey, std::string_view value, int64_t expire_at,
                     uint8_t flags, Fingers* fingers) {
  return insert_at(ikey, value, expire_at, flags, fingers, nullptr);
}

bool SkipMap::insert_placed(const PlacedInsert& insert, Placement& placed) {
  return insert.map->insert_at(insert.ikey, insert.value, insert.expire_at, insert.flags, nullptr,
                               &placed);
}

void SkipMap::place_many(const PlacedInsert* inserts, size_t n, Placement* out) {
  // The loop of find cut into single steps, as bound_many cuts lower_bound's.
  struct Walk {
    const SkipMap* map;
    std::string_view ikey;
    Placement* p;
    Node* x;
    Node* next;
    int level;
    const Node* stop;
    size_t lo_same, hi_same, from;  // as in find, when the walks keep track of them
  };
  constexpr size_t kMaxWalks = 64;
  if (n > kMaxWalks) KV_FATAL("too many inserts placed at once");
  Walk walks[kMaxWalks];
  size_t live = 0;
  // Whether every walk keeps track of shared prefixes (a commit of long keys); a group with any
  // other walk tracks none, which is always correct.
  bool track = true;
  for (size_t i = 0; i < n; ++i) {
    const PlacedInsert& in = inserts[i];
    SkipMap* m = in.map;
    if (in.ikey.size() < kSeqTrailerLen) {
      KV_FATAL("internal key shorter than its sequence trailer");
    }
    Placement& p = out[i];
    p.val = m->new_val(in.value, in.expire_at, in.flags, {});
    p.node = m->new_node(in.ikey, m->raise_height(), p.val);
    walks[i].level = -1;
    // An append after the last key needs no walk, as in insert.
    if (m->find_after_tail(in.ikey, p.preds, p.succs, &p.levels)) continue;
    p.levels = m->height_.load(std::memory_order_acquire);
    Node* next = m->head_->link(p.levels - 1).load(std::memory_order_acquire);
    prefetch_node(next);
    walks[i] = Walk{m, in.ikey, &p, m->head_, next, p.levels - 1, nullptr, 0, 0, 0};
    track = track && tracks_shared_prefix(m->cmp_, in.ikey);
    ++live;
  }
  auto run = [&]<bool kTrack>() {
    while (live > 0) {
      for (size_t i = 0; i < n; ++i) {
        Walk& w = walks[i];
        if (w.level < 0) continue;
        bool forward = false;
        if (w.next != nullptr && w.next != w.stop) {
          if constexpr (kTrack) {
            size_t same;
            forward =
                compare_bytewise_internal_keys_from(w.next->ikey(), w.ikey, w.from, &same) < 0;
            (forward ? w.lo_same : w.hi_same) = same;
          } else {
            forward = node_compare(w.map->cmp_, w.next->ikey(), w.ikey) < 0;
          }
        } else if constexpr (kTrack) {
          if (w.next == nullptr) w.hi_same = 0;
        }
        if (forward) {
          w.x = w.next;
        } else {
          w.p->preds[w.level] = w.x;
          w.p->succs[w.level] = w.next;
          w.stop = w.next;
          if constexpr (kTrack) w.from = std::min(w.lo_same, w.hi_same);
          if (w.level == 0) {
            w.level = -1;
            --live;
            continue;
          }
          --w.level;
        }
        w.next = w.x->link(w.level).load(std::memory_order_acquire);
        if (w.next != w.stop) prefetch_node(w.next);
      }
    }
  };
  if (track) {
    run.operator()<true>();
  } else {
    run.operator()<false>();
  }
}

bool SkipMap::insert_at(std::string_view ikey, std::string_view value, int64_t expire_at,
                        uint8_t flags, Fingers* fingers, Placement* placement) {
  if (ikey.size() < kSeqTrailerLen) KV_FATAL("internal key shorter than its sequence trailer");
  Val* val = placement != nullptr ? placement->val : nullptr;
  Node* node = placement != nullptr ? placement->node : nullptr;
  const int h = node != nullptr ? static_cast<int>(node->height_) : raise_height();

  Fingers::Finger* finger = fingers != nullptr ? pick_finger(*fingers, ikey) : nullptr;
  // A search from a finger works in the finger's own levels: each is read before it is written,
  // and what the insert leaves there is mostly what the finger records next. A placement's
  // levels are used in place too.
  Node* own_preds[kMaxHeight];
  Node* own_succs[kMaxHeight];
  Node** const preds = placement != nullptr ? placement->preds
                       : finger != nullptr  ? finger->preds
                                            : own_preds;
  Node** const succs = placement != nullptr ? placement->succs
                       : finger != nullptr  ? finger->succs
                                            : own_succs;
  bool appended = false;
  // The levels of preds and succs the last search set, those below the map's height when it
  // ran: the levels above it hold no node, so their pred is the head and their succ the end, and
  // writing those out to all 32 levels was a tenth of an insert's instructions. The node's own
  // levels are below the height it raised before any search, so always among them.
  int levels = placement != nullptr ? placement->levels : 0;
  for (bool first = true;; first = false) {
    const bool placed =
        first && (placement != nullptr ||
                  (finger != nullptr ? find_from_finger(*finger, ikey, preds, succs, &levels)
                                     : find_after_tail(ikey, preds, succs, &levels)));
    if (!placed) levels = find(ikey, preds, succs);
    if (succs[0] != nullptr && compare(succs[0], ikey) == 0) {
      // A node built for an earlier attempt was never published; it stays in the arena unused,
      // as does the replaced version, which readers may still be looking at.
      Val* replacing = succs[0]->ikey() != ikey ? new_val(value, expire_at, flags, ikey)
                       : val != nullptr         ? val
                                                : new_val(value, expire_at, flags, {});
      succs[0]->val_.store(replacing, std::memory_order_release);
      if (finger != nullptr) {
        // Its levels now lead to this key, not to its node: it goes.
        for (Fingers::Finger* f = finger; f + 1 < fingers->f_ + fingers->n_; ++f) *f = f[1];
        --fingers->n_;
      }
      return true;
    }
    if (val == nullptr) val = new_val(value, expire_at, flags, {});
    if (node == nullptr) node = new_node(ikey, h, val);
    for (int l = 0; l < h; ++l) node->link(l).store(succs[l], std::memory_order_relaxed);
    Node* expected = succs[0];
    if (preds[0]->link(0).compare_exchange_strong(expected, node, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
      appended = expected == nullptr;
      break;
    }
  }
  // Level 0 decides membership; the upper levels are only shortcuts and are linked one by one.
  // Each is linked to the successor of its latest search: a search again for a lower level can
  // find another one above too, and a node linked to the older one would leave the nodes between
  // them off that level while their links still lead on, which a search from a finger would
  // trust.
  for (int l = 1; l < h; ++l) {
    for (;;) {
      Node* expected = succs[l];
      node->link(l).store(expected, std::memory_order_relaxed);
      if (preds[l]->link(l).compare_exchange_strong(expected, node, std::memory_order_release,
                                                    std::memory_order_relaxed)) {
        break;
      }
      levels = find(ikey, preds, succs);
    }
  }
  if (appended) {
    // preds[l] for l >= h came from a search that reached them on level l. Levels at or above
    // the map's height hold no node and keep the head.
    const int top = height_.load(std::memory_order_acquire);
    for (int l = 0; l < top; ++l) {
      tail_[l].store(l < h ? node : l < levels ? preds[l] : head_, std::memory_order_release);
    }
  }
  if (fingers != nullptr) record_finger(*fingers, finger, node, h, preds, succs, levels);
  return false;
}

int SkipMap::compare(const Node* n, std::string_view ikey) const {
  return node_compare(cmp_, n->ikey(), ikey);
}

bool SkipMap::links_ascend() const {
  for (int l = 0; l < height_.load(std::memory_order_acquire); ++l) {
    const Node* x = head_->link(l).load(std::memory_order_acquire);
    for (const Node* n = x ? x->link(l).load(std::memory_order_acquire) : nullptr; n != nullptr;
         x = n, n = n->link(l).load(std::memory_order_acquire)) {
      if (compare(n, x->ikey()) <= 0) return false;
    }
  }
  return true;
}

const SkipMap::Node* SkipMap::last() const {
  const Node* x = head_;
  for (int l = height_.load(std::memory_order_acquire) - 1; l >= 0; --l) {
    for (const Node* n = x->link(l).load(std::memory_order_acquire); n != nullptr;
         n = x->link(l).load(std::memory_order_acquire)) {
      x = n;
    }
  }
  return x == head_ ? nullptr : x;
}

const SkipMap::Node* SkipMap::lower_bound(std::string_view ikey, bool inclusive) const {
  if (ikey.size() < kSeqTrailerLen) KV_FATAL("internal key shorter than its sequence trailer");
  const Node* x = head_;
  const Node* n = nullptr;
  const Node* stop = nullptr;  // as in find
  for (int l = height_.load(std::memory_order_acquire) - 1; l >= 0; --l) {
    n = x->link(l).load(std::memory_order_acquire);
    while (n != nullptr && n != stop) {
      // The node one level down from x is where the walk goes if n is past the key: fetched
      // while n is compared, its miss overlaps n's instead of following it.
      if (l > 0) prefetch_node(x->link(l - 1).load(std::memory_order_relaxed));
      int c = node_compare(cmp_, n->ikey(), ikey);
      if (c > 0 || (c == 0 && inclusive)) break;
      x = n;
      n = x->link(l).load(std::memory_order_acquire);
    }
    stop = n;
  }
  return n;
}

const SkipMap::Node* SkipMap::upper_bound(std::string_view ikey, bool inclusive) const {
  if (ikey.size() < kSeqTrailerLen) KV_FATAL("internal key shorter than its sequence trailer");
  const Node* x = head_;
  const Node* stop = nullptr;  // as in find
  for (int l = height_.load(std::memory_order_acquire) - 1; l >= 0; --l) {
    const Node* n = x->link(l).load(std::memory_order_acquire);
    while (n != nullptr && n != stop) {
      int c = node_compare(cmp_, n->ikey(), ikey);
      if (c > 0 || (c == 0 && !inclusive)) break;
      x = n;
      n = x->link(l).load(std::memory_order_acquire);
    }
    stop = n;
  }
  return x == head_ ? nullptr : x;
}

// Each walk is the loop of lower_bound (or upper_bound) cut into single steps: a step compares
// the walk's next node, then either moves onto it or goes down a level. Between two steps of one
// walk every other walk takes a step, which gives the prefetch of its next node time to land.
template <bool kLower>
void SkipMap::bound_many(const SkipMap* const* maps, size_t n, std::string_view ikey,
                         bool inclusive, const Node** out) {
  struct Walk {
    const SkipMap* map;
    const Node* x;
    const Node* next;
    int level;
    // The last node this walk did not move onto: met again one level down (a tall node), its
    // answer is known without comparing.
    const Node* stop = nullptr;
  };
  constexpr size_t kMaxWalks = 64;
  if (n > kMaxWalks) KV_FATAL("too many maps searched at once");
  if (ikey.size() < kSeqTrailerLen) KV_FATAL("internal key shorter than its sequence trailer");
  // A node's key follows its links and often starts on the next cache line: both are fetched.
  auto prefetch = [](const Node* p) {
    __builtin_prefetch(p);
    __builtin_prefetch(reinterpret_cast<const char*>(p) + 64);
  };
  auto compare = [&](const SkipMap* m, const Node* node) {
    return node_compare(m->cmp_, node->ikey(), ikey);
  };
  Walk walks[kMaxWalks];
  size_t live = 0;
  for (size_t i = 0; i < n; ++i) {
    const SkipMap* m = maps[i];
    if constexpr (kLower) {
      // A target at or below the first entry needs no walk: shards often hold only keys above it
      // (a memtable of recent writes to ascending keys), and the first entry stays in the cache.
      const Node* first = m->first();
      if (first == nullptr) {
        walks[i] = Walk{m, m->head_, nullptr, -1};
        continue;
      }
      const int c = compare(m, first);
      if (c > 0 || (c == 0 && inclusive)) {
        walks[i] = Walk{m, m->head_, first, -1};
        continue;
      }
    }
    const int level = m->height_.load(std::memory_order_acquire) - 1;
    const Node* next = m->head_->link(level).load(std::memory_order_acquire);
    if (next != nullptr) prefetch(next);
    walks[i] = Walk{m, m->head_, next, level};
    ++live;
  }
  // A walk that has finished leaves `level` at -1.
  while (live > 0) {
    for (size_t i = 0; i < n; ++i) {
      Walk& w = walks[i];
      if (w.level < 0) continue;
      bool forward = false;
      if (w.next != nullptr && w.next != w.stop) {
        const int c = compare(w.map, w.next);
        forward = kLower ? (c < 0 || (c == 0 && !inclusive)) : (c < 0 || (c == 0 && inclusive));
        if (!forward) w.stop = w.next;
      }
      if (forward) {
        w.x = w.next;
      } else if (w.level == 0) {
        w.level = -1;
        --live;
        continue;
      } else {
        --w.level;
      }
      w.next = w.x->link(w.level).load(std::memory_order_acquire);
      if (w.next != nullptr && w.next != w.stop) prefetch(w.next);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const Walk& w = walks[i];
    out[i] = kLower ? w.next : (w.x == w.map->head_ ? nullptr : w.x);
  }
}

void SkipMap::lower_bound_many(const SkipMap* const* maps, size_t n, std::string_view ikey,
                               bool inclusive, const Node** out) {
  bound_many<true>(maps, n, ikey, inclusive, out);
}

void SkipMap::upper_bound_many(const SkipMap* const* maps, size_t n, std::string_view ikey,
                               bool inclusive, const Node** out) {
  bound_many<false>(maps, n, ikey, inclusive, out);
}

}  // namespace kelvarin::tulmdb

// Each thread draws a BLAKE3 key from the kernel once and then hands out ids cut from the keyed
// hash's extendable output over a counter: one hash fills a block of ids, instead of one hash per
// id (or one getentropy call per statement). The keys of two threads or processes are drawn
// independently, so their ids collide no more often than random ones; within a thread each block
// comes from a counter value of its own. A forked child starts with a copy of its parent's thread
// state, the unused ids of its block included; the fork count tells the copy apart, and the child
// draws a new key (and a new block) before its first id.
#include "exec/request_id.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

#include "common/blake3.h"

namespace kelvarin::exec {

namespace {

constexpr size_t kIdLen = 16;
// Ids per hash: the extendable output costs one compression per 64 bytes, and the hash's setup
// and finalization, paid once per block, cost more than the compressions of a few ids.
constexpr size_t kIdsPerBlock = 32;

std::atomic<uint64_t> g_forks{0};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct IdStream {
  common::Blake3Key key{};
  uint64_t counter = 0;
  uint64_t forks = 0;
  bool seeded = false;
  // The ids of the current block from `next` on are still unused.
  size_t next = kIdsPerBlock;
  std::array<uint8_t, kIdLen * kIdsPerBlock> block{};
};

thread_local IdStream t_ids;

void seed(IdStream& s, uint64_t forks) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, count_fork_in_child); });
  if (::getentropy(s.key.data(), s.key.size()) != 0) {
    std::random_device rd;
    for (size_t i = 0; i < s.key.size(); i += 4) {
      const uint32_t r = rd();
      std::memcpy(s.key.data() + i, &r, 4);
    }
  }
  s.counter = 0;
  s.forks = forks;
  s.seeded = true;
  s.next = kIdsPerBlock;
}

void refill(IdStream& s) {
  uint8_t counter[8];
  for (size_t i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(s.counter >> (8 * i));
  ++s.counter;
  common::Blake3Hasher::keyed(s.key)
      .update(std::span<const uint8_t>(counter))
      .finalize_xof(std::span<uint8_t>(s.block));
  s.next = 0;
}

}  // namespace

std::string new_request_id() {
  IdStream& s = t_ids;
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (!s.seeded || s.forks != forks) seed(s, forks);
  if (s.next == kIdsPerBlock) refill(s);
  uint8_t* bytes = s.block.data() + kIdLen * s.next;
  ++s.next;
  std::string id(reinterpret_cast<const char*>(bytes), kIdLen);
  id[6] = static_cast<char>((static_cast<uint8_t>(id[6]) & 0x0F) | 0x40);
  id[8] = static_cast<char>((static_cast<uint8_t>(id[8]) & 0x3F) | 0x80);
  return id;
}

}  // namespace kelvarin::exec

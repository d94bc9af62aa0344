// The cost of one durable 4 KiB in-place log write on this machine, by the ways the engine could
// make it: a plain pwrite through an O_DIRECT|O_DSYNC descriptor (what the log does today), the
// same pwrite onto one block 24 times before the next (the log's tail block, rewritten by
// every small commit until it is full), a buffered pwrite followed by fdatasync (the log's way
// when direct I/O cannot serve a write, and a WAL-mode SQLite commit's), and the direct write
// through an io_uring (raw syscalls, no library): issued at submit, issued by one of the ring's
// kernel workers, as a direct write linked to a data-only fsync, or as a direct write followed by
// the submitter's own fdatasync. For each way it reports the medians (and p90)
// of the submit call, of the time from its return to the write's completion (what the submitter
// could spend on other work meanwhile) and of the whole durable write, over DURABLE_WRITE_COUNT
// writes (default 3000) to a file of DURABLE_WRITE_DIR (default /tmp), written with zeros and
// synced first so that no write grows it. The ways take turns in five rounds, so that a change in
// the machine's load falls on each of them alike.
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 4096;
constexpr uint64_t kFileLen = 64ull << 20;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  std::vector<double> submit;
  std::vector<double> window;  // from the submit's return to the write's completion
  std::vector<double> total;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(const char* name, const Figures& f) {
  std::printf(
      "%-36s submit p50 %6.1f us p90 %6.1f   after submit p50 %6.1f   total p50 %6.1f us p90 "
      "%6.1f\n",
      name, pct(f.submit, 0.5), pct(f.submit, 0.9), pct(f.window, 0.5), pct(f.total, 0.5),
      pct(f.total, 0.9));
  std::fflush(stdout);
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct Ring {
  int fd = -1;
  unsigned* sq_tail = nullptr;
  unsigned* sq_mask = nullptr;
  unsigned* sq_array = nullptr;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned* cq_mask = nullptr;
  io_uring_sqe* sqes = nullptr;
  io_uring_cqe* cqes = nullptr;

  explicit Ring(unsigned entries) {
    io_uring_params p{};
    fd = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &p));
    if (fd < 0) die("io_uring_setup");
    const size_t sq_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const size_t cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const size_t len = std::max(sq_len, cq_len);
    void* sq = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                      IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) die("mmap sq");
    void* cq = sq;
    if (!(p.features & IORING_FEAT_SINGLE_MMAP)) {
      cq = ::mmap(nullptr, cq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                  IORING_OFF_CQ_RING);
      if (cq == MAP_FAILED) die("mmap cq");
    }
    auto* sqb = static_cast<char*>(sq);
    auto* cqb = static_cast<char*>(cq);
    sq_tail = reinterpret_cast<unsigned*>(sqb + p.sq_off.tail);
    sq_mask = reinterpret_cast<unsigned*>(sqb + p.sq_off.ring_mask);
    sq_array = reinterpret_cast<unsigned*>(sqb + p.sq_off.array);
    cq_head = reinterpret_cast<unsigned*>(cqb + p.cq_off.head);
    cq_tail = reinterpret_cast<unsigned*>(cqb + p.cq_off.tail);
    cq_mask = reinterpret_cast<unsigned*>(cqb + p.cq_off.ring_mask);
    cqes = reinterpret_cast<io_uring_cqe*>(cqb + p.cq_off.cqes);
    void* s = ::mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (s == MAP_FAILED) die("mmap sqes");
    sqes = static_cast<io_uring_sqe*>(s);
  }

  io_uring_sqe* next() {
    const unsigned tail = *sq_tail;
    const unsigned idx = tail & *sq_mask;
    sq_array[idx] = idx;
    io_uring_sqe* e = &sqes[idx];
    std::memset(e, 0, sizeof(*e));
    return e;
  }
  void publish(unsigned n) {
    std::atomic_ref<unsigned>(*sq_tail).store(*sq_tail + n, std::memory_order_release);
  }
  int enter(unsigned submit, unsigned wait) {
    const unsigned flags = wait > 0 ? IORING_ENTER_GETEVENTS : 0;
    return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, wait, flags, nullptr, 0));
  }
  // Takes every completion that is there; returns the count and the first failure seen (0: none).
  unsigned reap(int* res) {
    unsigned head = *cq_head;
    const unsigned tail = std::atomic_ref<unsigned>(*cq_tail).load(std::memory_order_acquire);
    unsigned n = 0;
    while (head != tail) {
      const io_uring_cqe& c = cqes[head & *cq_mask];
      if (c.res < 0 && *res == 0) *res = c.res;
      if (c.res >= 0 && *res == 0 && c.res != 0 && c.res != static_cast<int>(kBlock)) *res = -9999;
      ++head;
      ++n;
    }
    std::atomic_ref<unsigned>(*cq_head).store(head, std::memory_order_release);
    return n;
  }
};

enum class Way {
  Pwrite,
  UringWrite,
  UringWriteDsyncFlag,
  UringLinkedFsync,
  UringWorker,
  UringWriteThenFdatasync,
  PwriteSameBlock,
  BufferedThenFdatasync
};
constexpr int kWays = 8;

// Small commits rewrite the log's tail block until it is full: a single-row SET's raft log frame
// is about 170 bytes, so some two dozen of them fit in 4 KiB.
constexpr int kRewritesPerBlock = 24;

Figures run(Way way, const std::string& path, int count, char* buf) {
  const bool plain = way == Way::Pwrite || way == Way::PwriteSameBlock;
  const bool dsync_fd = plain || way == Way::UringWrite || way == Way::UringWorker;
  const int base = way == Way::BufferedThenFdatasync ? O_RDWR
                   : dsync_fd                        ? O_RDWR | O_DIRECT | O_DSYNC
                                                     : O_RDWR | O_DIRECT;
  const int fd = ::open(path.c_str(), base | O_CLOEXEC);
  if (fd < 0) die("open");
  Figures f;
  f.submit.reserve(count);
  f.total.reserve(count);
  Ring* ring = plain || way == Way::BufferedThenFdatasync ? nullptr : new Ring(8);
  for (int i = 0; i < count; ++i) {
    const uint64_t block = way == Way::PwriteSameBlock
                               ? static_cast<uint64_t>(i / kRewritesPerBlock)
                               : static_cast<uint64_t>(i);
    const uint64_t off = (block * kBlock) % kFileLen;
    std::memcpy(buf, &i, sizeof(i));
    const auto t0 = Clock::now();
    if (ring == nullptr) {
      if (::pwrite(fd, buf, kBlock, static_cast<off_t>(off)) != static_cast<ssize_t>(kBlock)) {
        die("pwrite");
      }
      if (way == Way::BufferedThenFdatasync && ::fdatasync(fd) != 0) die("fdatasync");
      const auto t1 = Clock::now();
      f.submit.push_back(us(t1 - t0));
      f.window.push_back(0);
      f.total.push_back(us(t1 - t0));
      continue;
    }
    io_uring_sqe* w = ring->next();
    w->opcode = IORING_OP_WRITE;
    w->fd = fd;
    w->addr = reinterpret_cast<uint64_t>(buf);
    w->len = kBlock;
    w->off = off;
    if (way == Way::UringWriteDsyncFlag) w->rw_flags = RWF_DSYNC;
    // Issued by one of the ring's kernel workers: the submitter pays the worker's wake instead of
    // the device's doorbell.
    if (way == Way::UringWorker) w->flags = IOSQE_ASYNC;
    unsigned n = 1;
    if (way == Way::UringLinkedFsync) {
      w->flags = IOSQE_IO_LINK;
      ring->publish(1);
      io_uring_sqe* s = ring->next();
      s->opcode = IORING_OP_FSYNC;
      s->fd = fd;
      s->fsync_flags = IORING_FSYNC_DATASYNC;
      ring->publish(1);
      n = 2;
    } else {
      ring->publish(1);
    }
    if (ring->enter(n, 0) != static_cast<int>(n)) die("io_uring_enter submit");
    const auto t1 = Clock::now();
    unsigned got = 0;
    int res = 0;
    while (got < n) {
      got += ring->reap(&res);
      if (got < n && ring->enter(0, 1) < 0 && errno != EINTR) die("io_uring_enter wait");
    }
    // The write's own completion, before a sync of the submitter's: what a caller could spend on
    // other work after the submit is the time up to here.
    f.window.push_back(us(Clock::now() - t1));
    if (way == Way::UringWriteThenFdatasync && ::fdatasync(fd) != 0) die("fdatasync");
    const auto t2 = Clock::now();
    if (res != 0) {
      std::fprintf(stderr, "completion failed: %d\n", res);
      std::exit(1);
    }
    f.submit.push_back(us(t1 - t0));
    f.total.push_back(us(t2 - t0));
  }
  ::close(fd);
  if (ring != nullptr) ::close(ring->fd);
  delete ring;
  return f;
}

}  // namespace

int main() {
  const char* dir = std::getenv("DURABLE_WRITE_DIR");
  const char* cnt = std::getenv("DURABLE_WRITE_COUNT");
  const int count = cnt != nullptr ? std::atoi(cnt) : 3000;
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/durable-write-bench." +
                           std::to_string(::getpid());
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create");
    std::vector<char> zeros(1 << 20, 0);
    for (uint64_t at = 0; at < kFileLen; at += zeros.size()) {
      if (::write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) {
        die("fill");
      }
    }
    if (::fsync(fd) != 0) die("fsync");
    ::close(fd);
  }
  void* mem = nullptr;
  if (::posix_memalign(&mem, kBlock, kBlock) != 0) die("posix_memalign");
  auto* buf = static_cast<char*>(mem);
  std::memset(buf, 'x', kBlock);
  Figures all[kWays];
  const char* names[kWays] = {"pwrite O_DIRECT|O_DSYNC",
                              "uring write O_DIRECT|O_DSYNC",
                              "uring write O_DIRECT RWF_DSYNC",
                              "uring write+fsync(DATASYNC) linked",
                              "uring write O_DSYNC, kernel worker",
                              "uring write, then fdatasync",
                              "pwrite O_DIRECT|O_DSYNC, 24x a block",
                              "buffered pwrite, then fdatasync"};
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) {
    for (int w = 0; w < kWays; ++w) {
      Figures f = run(static_cast<Way>(w), path, count / rounds, buf);
      all[w].submit.insert(all[w].submit.end(), f.submit.begin(), f.submit.end());
      all[w].window.insert(all[w].window.end(), f.window.begin(), f.window.end());
      all[w].total.insert(all[w].total.end(), f.total.begin(), f.total.end());
    }
  }
  for (int w = 0; w < kWays; ++w) report(names[w], all[w]);
  ::unlink(path.c_str());
  std::free(mem);
  return 0;
}

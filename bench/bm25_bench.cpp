// bm25_bench: the same generated corpus indexed, in one run, by our full-text index (in a real data
// store), by Xapian (BM25 weight, k1 1.2, b 0.75, English stemmer, our stop list, no positions)
// and by SQLite FTS5 (its own BM25, porter tokenizer); then the same 1- to 5-term OR queries on
// each, at 1 and 8 threads. Printed per engine: build time, size on disk, queries per second,
// p50 and p99 latency, and the top-10 overlap with Xapian. Our line also checks that the pruned
// path returned exactly what the exhaustive scorer returns, query by query. A build is done when
// the engine's index is in its files: Xapian's once committed, ours once the store has flushed its
// memtables (closed, then opened again for the queries); our line also gives the time until our
// last indexing commit.
//
// The corpus: a Zipfian vocabulary (exponent 1) of synthetic words whose 33 most frequent words
// are the stop words; documents of 10 to 70 words. Queries draw their terms from the same
// distribution without the stop words.
//
// Sizes: BM25_BENCH_DOCS (default "100000,1000000"); queries: BM25_BENCH_QUERIES (default 2000);
// working directory: BM25_BENCH_DIR (default a fresh directory under /tmp); documents per indexing
// transaction of ours: BM25_BENCH_BATCH (default 256); the memory ceiling our store is sized from:
// BM25_BENCH_MEMORY_BYTES (default 4 GiB); the engines to run: BM25_BENCH_ENGINES (default
// "xapian,kelvarin,fts5"; the overlap column needs xapian); seconds to wait between our build and
// our queries, so that a profiler can attach to the query passes alone: BM25_BENCH_PAUSE_S
// (default 0); further 1-thread passes over the held lists, whose best processor time per query is
// printed on standard error: BM25_BENCH_WARM_PASSES (default none). The process configures its
// allocator as a node's does, unless BM25_BENCH_DEFAULT_MALLOC is set.
#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/allocator.h"
#include "index/bm25/acl_filter.h"
#include "index/bm25/fields.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/query.h"
#include "index/bm25/scorer.h"
#include "index/bm25/tokenizer.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/store.h"

namespace {

namespace bm25 = kelvarin::index::bm25;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kShard = 1;
constexpr size_t kTopK = 10;
constexpr size_t kVocab = 200000;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bm25_bench: {}\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

uint64_t dir_size(const std::string& path) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Synthetic words: the stop words first (the most frequent ranks), then syllable strings.
class Vocabulary {
 public:
  Vocabulary() {
    for (std::string_view w : bm25::Tokenizer::stop_word_list()) words_.emplace_back(w);
    static const char* kSyl[] = {"ka", "lo",  "mi",  "ru",  "te",  "va",  "zo",  "ne",
                                 "pi", "dor", "gan", "ul",  "bri", "sto", "qua", "fen",
                                 "ho", "jum", "wex", "tra", "mol", "cir", "pla", "dun"};
    constexpr size_t kSyls = sizeof(kSyl) / sizeof(kSyl[0]);
    // Word r spells r in base 24 with at least three syllables: distinct by construction.
    for (uint64_t i = 0; words_.size() < kVocab; ++i) {
      std::string w;
      uint64_t x = i;
      for (int n = 0; n < 3 || x > 0; ++n) {
        w += kSyl[x % kSyls];
        x /= kSyls;
      }
      w += "x";  // a consonant end keeps the stemmer from folding two words together
      words_.push_back(w);
    }
    double sum = 0;
    for (size_t r = 0; r < kVocab; ++r) {
      sum += 1.0 / static_cast<double>(r + 1);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }

  size_t draw(std::mt19937_64& rng, size_t from_rank = 0) const {
    std::uniform_real_distribution<double> u(from_rank == 0 ? 0.0 : cdf_[from_rank - 1], 1.0);
    const size_t r = std::lower_bound(cdf_.begin(), cdf_.end(), u(rng)) - cdf_.begin();
    return std::min(r, kVocab - 1);
  }
  const std::string& word(size_t r) const { return words_[r]; }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

std::string doc_text(const Vocabulary& v, uint32_t n) {
  std::mt19937_64 rng(0x5eed0000ull + n);
  std::string text;
  for (size_t i = 10 + rng() % 61; i > 0; --i) {
    text += v.word(v.draw(rng));
    text += ' ';
  }
  return text;
}

std::vector<std::string> make_queries(const Vocabulary& v, size_t count) {
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  for (size_t q = 0; q < count; ++q) {
    // Distinct terms: a repeated term counts twice in the exhaustive scorer and once in the
    // pruned one, so only distinct terms compare the two.
    std::set<size_t> terms;
    for (size_t want = 1 + rng() % 5; terms.size() < want;) {
      terms.insert(v.draw(rng, bm25::Tokenizer::stop_word_list().size()));
    }
    std::string text;
    for (size_t t : terms) text += v.word(t) + ' ';
    out.push_back(text);
  }
  return out;
}

kelvarin::types::Uuid16 uuid_of(uint32_t n) {
  kelvarin::types::Uuid16::Bytes b{};
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return kelvarin::types::Uuid16(b);
}

uint32_t number_of(const kelvarin::types::Uuid16& u) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | u.bytes()[12 + i];
  return n;
}

struct RunStats {
  double qps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us = 0;  // processor time per query, all threads together: less hostage to load
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs every query once, spread over `threads` threads; `run(thread, query index)` returns the
// document numbers of the top 10.
template <typename Run>
RunStats run_queries(size_t count, unsigned threads, Run&& run) {
  std::vector<double> lat(count);
  std::vector<double> cpu(threads, 0.0);
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const double c0 = thread_cpu_seconds();
      for (size_t i; (i = next.fetch_add(1)) < count;) {
        const auto q0 = Clock::now();
        run(t, i);
        lat[i] = seconds_since(q0) * 1000.0;
      }
      cpu[t] = thread_cpu_seconds() - c0;
    });
  }
  for (auto& th : pool) th.join();
  const double wall = seconds_since(start);
  std::sort(lat.begin(), lat.end());
  double cpu_total = 0;
  for (double c : cpu) cpu_total += c;
  return {static_cast<double>(count) / wall, lat[count / 2],
          lat[std::min(count - 1, count * 99 / 100)], cpu_total / static_cast<double>(count) * 1e6};
}

double overlap(const std::vector<std::vector<uint32_t>>& a,
               const std::vector<std::vector<uint32_t>>& b) {
  // Without the other engine's results (it did not run) there is nothing to compare.
  if (a.size() != b.size()) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (b[i].empty() && a[i].empty()) continue;
    std::set<uint32_t> s(b[i].begin(), b[i].end());
    size_t hit = 0;
    for (uint32_t d : a[i]) hit += s.contains(d);
    sum += static_cast<double>(hit) / static_cast<double>(std::max(a[i].size(), b[i].size()));
    ++n;
  }
  return n == 0 ? 1.0 : sum / static_cast<double>(n);
}

struct EngineLine {
  std::string name;
  double build_s = 0;
  double committed_s = 0;  // ours: until the last indexing commit, before the memtables flushed
  std::string cache_note;  // ours: how often the list cache read from the store
  uint64_t bytes = 0;
  RunStats one, eight;
  std::vector<std::vector<uint32_t>> top;
};

void print_line(const EngineLine& e, const EngineLine& xapian, const std::string& note) {
  fmt::print(
      "{:<8} {:>9.1f} {:>10.1f} {:>10.0f} {:>8.3f} {:>8.3f} {:>10.0f} {:>8.3f} {:>8.3f} {:>8.1f}%  "
      "cpu us/query 1t {:.0f}, 8t {:.0f}{}{}\n",
      e.name, e.build_s, static_cast<double>(e.bytes) / (1 << 20), e.one.qps, e.one.p50_ms,
      e.one.p99_ms, e.eight.qps, e.eight.p50_ms, e.eight.p99_ms, overlap(e.top, xapian.top) * 100.0,
      e.one.cpu_us, e.eight.cpu_us, note.empty() ? "" : "; ", note);
}

// ---- ours ----

EngineLine run_ours(const Vocabulary& v, uint32_t docs, const std::vector<std::string>& queries,
                    const std::string& dir, size_t* mismatches) {
  EngineLine e;
  e.name = "kelvarin";
  // Sized like a node whose container allows BM25_BENCH_MEMORY_BYTES (default 4 GiB), not from
  // the whole machine: the memtables then flush to tables as a node's do.
  const uint64_t ceiling = std::getenv("BM25_BENCH_MEMORY_BYTES")
                               ? std::stoull(std::getenv("BM25_BENCH_MEMORY_BYTES"))
                               : uint64_t{4} << 30;
  const auto budget =
      kelvarin::storage::MemoryBudget::from_ceiling(ceiling, "BM25_BENCH_MEMORY_BYTES");
  auto opened = kelvarin::storage::Store::open(dir, budget);
  if (!opened) die(opened.error().display());
  std::shared_ptr<kelvarin::storage::Store> store = std::move(*opened);
  const bm25::Tokenizer tok;
  const auto t0 = Clock::now();
  // Documents per transaction (BM25_BENCH_BATCH, default 256): an applied batch carries many
  // records, and a commit per handful of documents spends the time on commits.
  const uint32_t kBatch = std::max<uint32_t>(
      1, std::getenv("BM25_BENCH_BATCH") ? std::stoul(std::getenv("BM25_BENCH_BATCH")) : 256);
  kelvarin::v1::NodeRecord node;
  node.add_labels(2);
  for (uint32_t base = 0; base < docs; base += kBatch) {
    auto txn = store->begin();
    for (uint32_t n = base; n < std::min(docs, base + kBatch); ++n) {
      (*node.mutable_attributes())["content"].set_string_value(doc_text(v, n));
      auto s = bm25::maintain_postings(txn, *store, kShard, uuid_of(n), std::nullopt,
                                       bm25::DocRef(&node), tok);
      if (!s) die(s.error().display());
    }
    if (auto s = txn.commit(); !s) die(s.error().display());
  }
  e.committed_s = seconds_since(t0);
  // Xapian's build ends with its index committed to its files; ours is done when the store has
  // written what its memtables still buffer. Closing the store flushes every memtable and waits
  // for the flushes; the queries then run on the store opened again, as a restarted node's would.
  store.reset();
  e.build_s = seconds_since(t0);
  e.bytes = dir_size(dir);
  opened = kelvarin::storage::Store::open(dir, budget);
  if (!opened) die(opened.error().display());
  store = std::move(*opened);
  if (const char* pause = std::getenv("BM25_BENCH_PAUSE_S")) {
    fmt::print(stderr, "bm25_bench: pid {} indexed {} documents; querying in {} s\n", getpid(),
               docs, pause);
    std::this_thread::sleep_for(std::chrono::seconds(std::stoul(pause)));
  }

  std::vector<bm25::Query> parsed;
  for (const auto& q : queries) {
    auto p = bm25::query::parse(q, tok);
    if (!p) die("unparsable query " + q);
    parsed.push_back(*p);
  }
  e.top.resize(queries.size());
  const bm25::AllowAll all;
  // Document lengths and decoded posting lists kept between searches, as a server keeps them per
  // shard (the list cache bounded from the same memory budget as a node's).
  bm25::Bm25DoclenCache doclens;
  bm25::Bm25PostingCache lists(bm25::Bm25PostingCache::bytes_for(budget));
  auto search = [&](unsigned, size_t i) {
    auto txn = store->begin();
    bm25::StorePostingReader reader(txn, *store, kShard, &doclens, &lists);
    auto r = bm25::scorer::search(reader, 0, parsed[i], all, kTopK);
    if (!r) die(r.error().display());
    std::vector<uint32_t> top;
    for (const auto& d : *r) top.push_back(number_of(d.doc));
    e.top[i] = std::move(top);
  };
  e.one = run_queries(queries.size(), 1, search);
  const uint64_t reads_1t = lists.reads();
  e.eight = run_queries(queries.size(), 8, search);
  // Every distinct term of a query asks the cache for its list once (all search the same field);
  // a list the 8-thread pass reads again was evicted after the 1-thread pass.
  size_t leaves = 0;
  for (const auto& q : parsed) leaves += q.terms().size();
  e.cache_note = fmt::format(
      "lists read from the store: 1t {} of {} leaves, 8t {} more; {:.1f} of {:.1f} MiB held",
      reads_1t, leaves, lists.reads() - reads_1t, static_cast<double>(lists.bytes()) / (1 << 20),
      static_cast<double>(bm25::Bm25PostingCache::bytes_for(budget)) / (1 << 20));
  if (const char* passes = std::getenv("BM25_BENCH_WARM_PASSES")) {
    double best = 0;
    for (unsigned long p = std::stoul(passes); p > 0; --p) {
      const double cpu = run_queries(queries.size(), 1, search).cpu_us;
      best = best == 0 ? cpu : std::min(best, cpu);
    }
    fmt::print(stderr, "bm25_bench: {} documents, lists held: best 1t cpu us/query {:.1f}\n", docs,
               best);
  }

  // The pruned path over cached lengths must return what the exhaustive scorer returns over the
  // rows themselves.
  *mismatches = 0;
  bm25::AdmitAllCandidates admit;
  for (size_t i = 0; i < queries.size(); ++i) {
    auto txn = store->begin();
    bm25::StorePostingReader cached(txn, *store, kShard, &doclens, &lists);
    bm25::StorePostingReader reader(txn, *store, kShard);
    auto fast = bm25::scorer::search(cached, 0, parsed[i], all, kTopK);
    auto full = bm25::scorer::search_exhaustive(reader, 0, parsed[i], all, admit, kTopK, nullptr);
    if (!fast || !full || *fast != *full) {
      if (++*mismatches == 1 && fast && full) {
        fmt::print(stderr, "first mismatch, query \"{}\":\n", queries[i]);
        for (size_t j = 0; j < std::max(fast->size(), full->size()); ++j) {
          auto show = [&](const bm25::SearchResult& r) {
            return j < r.size() ? fmt::format("{} {:.9g}", number_of(r[j].doc), r[j].score)
                                : std::string("-");
          };
          fmt::print(stderr, "  pruned {:<24} exhaustive {}\n", show(*fast), show(*full));
        }
      }
    }
  }
  return e;
}

// ---- Xapian ----

class StopList : public Xapian::Stopper {
 public:
  explicit StopList(const bm25::Tokenizer& tok) : tok_(tok) {}
  bool operator()(const std::string& term) const override { return tok_.is_stop_word(term); }

 private:
  const bm25::Tokenizer& tok_;
};

EngineLine run_xapian(const Vocabulary& v, uint32_t docs, const std::vector<std::string>& queries,
                      const std::string& dir) {
  EngineLine e;
  e.name = "xapian";
  const bm25::Tokenizer tok;
  StopList stop(tok);
  const Xapian::Stem stem("english");
  const auto t0 = Clock::now();
  {
    Xapian::WritableDatabase db(dir, Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator gen;
    gen.set_stemmer(stem);
    gen.set_stemming_strategy(Xapian::TermGenerator::STEM_ALL);
    gen.set_stopper(&stop);
    gen.set_stopper_strategy(Xapian::TermGenerator::STOP_ALL);
    db.begin_transaction(false);
    for (uint32_t n = 0; n < docs; ++n) {
      Xapian::Document doc;
      gen.set_document(doc);
      gen.index_text_without_positions(doc_text(v, n));
      db.replace_document(n + 1, doc);
    }
    db.commit_transaction();
    db.commit();
  }
  e.build_s = seconds_since(t0);
  e.bytes = dir_size(dir);

  std::vector<Xapian::Database> dbs;
  for (int t = 0; t < 8; ++t) dbs.emplace_back(dir);
  std::vector<Xapian::Query> parsed;
  {
    Xapian::QueryParser qp;
    qp.set_stemmer(stem);
    qp.set_stemming_strategy(Xapian::QueryParser::STEM_ALL);
    qp.set_stopper(&stop);
    qp.set_default_op(Xapian::Query::OP_OR);
    for (const auto& q : queries) parsed.push_back(qp.parse_query(q));
  }
  e.top.resize(queries.size());
  auto search = [&](unsigned t, size_t i) {
    Xapian::Enquire enq(dbs[t]);
    enq.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
    enq.set_query(parsed[i]);
    std::vector<uint32_t> top;
    const Xapian::MSet mset = enq.get_mset(0, kTopK);
    for (auto m = mset.begin(); m != mset.end(); ++m) top.push_back(*m - 1);
    e.top[i] = std::move(top);
  };
  e.one = run_queries(queries.size(), 1, search);
  e.eight = run_queries(queries.size(), 8, search);
  return e;
}

// ---- SQLite FTS5 ----

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    die(std::string("sqlite: ") + (err ? err : "?"));
  }
}

EngineLine run_fts5(const Vocabulary& v, uint32_t docs, const std::vector<std::string>& queries,
                    const std::string& dir) {
  EngineLine e;
  e.name = "fts5";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/fts.db";
  const auto t0 = Clock::now();
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='porter unicode61')");
    exec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES(?, ?)", -1, &ins, nullptr);
    for (uint32_t n = 0; n < docs; ++n) {
      const std::string text = doc_text(v, n);
      sqlite3_bind_int64(ins, 1, n + 1);
      sqlite3_bind_text(ins, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
  }
  e.build_s = seconds_since(t0);
  e.bytes = dir_size(dir);

  // FTS5 has no stop list: the stop words are left out of the query text instead.
  const bm25::Tokenizer tok;
  std::vector<std::string> match;
  for (const auto& q : queries) {
    std::string m;
    for (const auto& w : tok.tokenize(q)) m += (m.empty() ? "" : " OR ") + w;
    match.push_back(m);
  }
  std::vector<sqlite3*> conns(8);
  std::vector<sqlite3_stmt*> stmts(8);
  for (int t = 0; t < 8; ++t) {
    sqlite3_open_v2(path.c_str(), &conns[t], SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_prepare_v2(conns[t],
                       "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10", -1,
                       &stmts[t], nullptr);
  }
  e.top.resize(queries.size());
  auto search = [&](unsigned t, size_t i) {
    sqlite3_stmt* s = stmts[t];
    sqlite3_bind_text(s, 1, match[i].data(), static_cast<int>(match[i].size()), SQLITE_STATIC);
    std::vector<uint32_t> top;
    while (sqlite3_step(s) == SQLITE_ROW) {
      top.push_back(static_cast<uint32_t>(sqlite3_column_int64(s, 0) - 1));
    }
    sqlite3_reset(s);
    e.top[i] = std::move(top);
  };
  e.one = run_queries(queries.size(), 1, search);
  e.eight = run_queries(queries.size(), 8, search);
  for (int t = 0; t < 8; ++t) {
    sqlite3_finalize(stmts[t]);
    sqlite3_close(conns[t]);
  }
  return e;
}

std::vector<uint32_t> sizes_from_env() {
  const char* env = std::getenv("BM25_BENCH_DOCS");
  std::string s = env ? env : "100000,1000000";
  std::vector<uint32_t> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t comma = s.find(',', pos);
    out.push_back(static_cast<uint32_t>(std::stoul(s.substr(pos, comma - pos))));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main() {
  // The allocator configured as a node's process configures it (the peers share the process).
  if (!std::getenv("BM25_BENCH_DEFAULT_MALLOC")) kelvarin::common::configure_allocator();
  const std::string engines = std::getenv("BM25_BENCH_ENGINES") ? std::getenv("BM25_BENCH_ENGINES")
                                                                : "xapian,kelvarin,fts5";
  auto runs = [&](std::string_view name) {
    return (',' + engines + ',').find(fmt::format(",{},", name)) != std::string::npos;
  };
  const Vocabulary vocab;
  const size_t nq =
      std::getenv("BM25_BENCH_QUERIES") ? std::stoul(std::getenv("BM25_BENCH_QUERIES")) : 2000;
  const auto queries = make_queries(vocab, nq);
  std::string root = std::getenv("BM25_BENCH_DIR") ? std::getenv("BM25_BENCH_DIR") : "";
  if (root.empty()) {
    root =
        (std::filesystem::temp_directory_path() / fmt::format("bm25_bench.{}", getpid())).string();
  }
  for (uint32_t docs : sizes_from_env()) {
    const std::string dir = fmt::format("{}/{}", root, docs);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    fmt::print("\n{} documents, {} queries of 1 to 5 terms, top {}\n", docs, nq, kTopK);
    fmt::print("{:<8} {:>9} {:>10} {:>10} {:>8} {:>8} {:>10} {:>8} {:>8} {:>9}\n", "engine",
               "build s", "disk MiB", "qps 1t", "p50 ms", "p99 ms", "qps 8t", "p50 ms", "p99 ms",
               "top10=xap");
    std::fflush(stdout);
    EngineLine xap;
    if (runs("xapian")) {
      xap = run_xapian(vocab, docs, queries, dir + "/xapian");
      print_line(xap, xap, "");
      std::fflush(stdout);
    }
    if (runs("kelvarin")) {
      size_t mismatches = 0;
      const EngineLine ours = run_ours(vocab, docs, queries, dir + "/kelvarin", &mismatches);
      print_line(
          ours, xap,
          fmt::format("pruned != exhaustive: {} of {}; vs xapian: qps 1t {:.2f}x, 8t {:.2f}x, "
                      "cpu per query 1t {:.2f}x; build {:.1f} s until the last commit; {}",
                      mismatches, nq, ours.one.qps / xap.one.qps, ours.eight.qps / xap.eight.qps,
                      xap.one.cpu_us / ours.one.cpu_us, ours.committed_s, ours.cache_note));
      std::fflush(stdout);
    }
    if (runs("fts5")) {
      const EngineLine fts = run_fts5(vocab, docs, queries, dir + "/fts5");
      print_line(fts, xap, "");
      std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(root);
  return 0;
}

// The read half of the side-by-side comparison: one generated shard (Entity nodes in 100 groups,
// edges half uniform and half power-law) loaded into our store and, in the same run, into SQLite
// (WAL, synchronous=FULL, node and edge tables, (src,type) and (dst,type) indexes, recursive CTEs
// for hops) and PostgreSQL (same schema). Every query runs on each at 1 and 8 threads; the row
// counts must agree.
//
// Sizes: QUERY_BENCH_NODES (default 100000), QUERY_BENCH_EDGES (default 1000000),
// QUERY_BENCH_OPS (queries per thread and query, default 200). PostgreSQL 15 (same schema, the
// server below) runs the same queries (in the write half too) unless QUERY_BENCH_PG=0 or it
// cannot be started; the queries run on the settled store (what the load buffered is flushed
// first); QUERY_BENCH_ONLY runs just the queries whose name contains it (for profiling one; with
// QUERY_BENCH_EXACT=1 only the query of exactly that name), QUERY_BENCH_THREADS (1 or 8) just that
// thread count;
// QUERY_BENCH_LATENCY=1 prints each run's first, mean, p90, p99.9 and longest latency.
//
// Like the node's process, the benchmark sets the C library's allocator up with
// common::configure_allocator before any thread starts; the setting is process-wide, so every
// engine in the run runs under it. QUERY_BENCH_DEFAULT_MALLOC=1 leaves glibc's defaults.
//
// The write half: durable writes through a self-contained engine (every script proposed to and
// applied by its embedded raft group, fsynced), against SQLite (WAL, synchronous=FULL) and, when
// a PostgreSQL 15 server can be started in a temporary directory, PostgreSQL (fsync and
// synchronous_commit on): `UNWIND $rows ... CREATE` at 1, 100 and 1,000 rows per script, one
// script with `IN TRANSACTIONS OF 1000 ROWS`, one script of as many rows each changing one node
// (`UNWIND ... SET`), single-row SET scripts, then the cosine window over stored 384-dimension
// vectors and full-text `queryNodes` (SQLite FTS5 beside it). Sizes:
// QUERY_BENCH_WRITE_ROWS (rows per batch size, default 20000), QUERY_BENCH_SETS (single-row
// updates, default 2000, also run spread over 8 threads), QUERY_BENCH_VECTORS (default 10000).
// QUERY_BENCH_PART selects "read", "write" or both (the default). QUERY_BENCH_FT_ROUNDS runs the
// full-text queries that many times over on both engines (default once), for profiling;
// QUERY_BENCH_FT_MIXED=n adds n queries each after a single-row SET (default none);
// QUERY_BENCH_SET_PAIRS=n repeats the single-row updates in n pairs of blocks, ours then SQLite's
// (default none); QUERY_BENCH_CREATE_PAIRS=n does the same for one-row creates, each pair on
// rows of its own.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/allocator.h"
#include "common/temp_dir.h"
#include "cypher/lower.h"
#include "cypher/parser.h"
#include "exec/engine.h"
#include "exec/ops.h"
#include "exec/row.h"
#include "graph/apply/incidence.h"
#include "graph/expand_cache.h"
#include "index/range/entries.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/table_cache.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/unified/unified_store.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace {

using namespace kelvarin;  // NOLINT
using Clock = std::chrono::steady_clock;

constexpr uint32_t kShard = 1;

uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : dflt;
}

types::Uuid16 uuid_of(uint64_t i, uint8_t tag) {
  types::Uuid16::Bytes b{};
  b[0] = tag;
  for (int k = 0; k < 8; ++k) b[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  return types::Uuid16(b);
}

std::string bytes(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), 16};
}

std::string text(const types::Uuid16& u) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[u.bytes()[i] >> 4];
    s += hex[u.bytes()[i] & 15];
  }
  return s;
}

struct Graph {
  uint64_t nodes;
  std::vector<std::pair<uint64_t, uint64_t>> edges;  // src, dst
  std::vector<int64_t> created;
  std::vector<int64_t> score;
};

Graph generate(uint64_t nodes, uint64_t edges) {
  Graph g{nodes, {}, {}, {}};
  std::mt19937_64 rng(42);
  for (uint64_t i = 0; i < nodes; ++i) {
    g.created.push_back(1'700'000'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000));
    g.score.push_back(static_cast<int64_t>(rng() % 1000));
  }
  std::uniform_real_distribution<double> u(0, 1);
  for (uint64_t e = 0; e < edges; ++e) {
    uint64_t src;
    if (e % 2 == 0) {
      src = rng() % nodes;
    } else {
      // Power law: a few hubs own most of these edges.
      src = static_cast<uint64_t>(static_cast<double>(nodes) * std::pow(u(rng), 4.0));
    }
    g.edges.emplace_back(std::min(src, nodes - 1), rng() % nodes);
  }
  return g;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "query_bench: %s failed\n", what);
    std::exit(1);
  }
}

void load_store(const storage::Store& store, const Graph& g) {
  const auto tag = types::AclTag::group_for("g").to_bytes();
  const std::string acl(reinterpret_cast<const char*>(tag.data()), tag.size());
  // The loader is the only writer, so its commits skip the write-write conflict check of the
  // default isolation: that check probes every written key in every memtable and table, which
  // grows with the store and made a large load slow down as it went.
  auto begin = [&store] {
    return std::make_unique<tulmdb::Txn>(
        store.database().begin_with_isolation(tulmdb::Isolation::RepeatableRead));
  };
  auto holder = begin();
  size_t pending = 0;
  auto maybe_commit = [&]() {
    if (++pending < 5000) return;
    check(bool(holder->commit()), "commit");
    holder = begin();
    pending = 0;
  };
  for (uint64_t i = 0; i < g.nodes; ++i) {
    tulmdb::Txn& txn = *holder;
    v1::NodeRecord r;
    const auto u = uuid_of(i, 1);
    r.set_uuid(bytes(u));
    r.add_labels(1);
    r.set_name("e" + std::to_string(i));
    r.set_group_id("g" + std::to_string(i % 100));
    r.set_acl_tag(acl);
    r.set_created_at_us(g.created[i]);
    v1::PValue score;
    score.set_int_value(g.score[i]);
    (*r.mutable_attributes())["score"] = score;
    check(bool(txn.put(store.cf(storage::Cf::g_node), storage::keys::node_key(kShard, u),
                       proto::encode_canonical(r))),
          "put node");
    check(bool(txn.put(store.cf(storage::Cf::x_label), storage::keys::label_key(kShard, 1, u), "")),
          "put label");
    for (const auto& k : index::range::index_entries_for_node(kShard, r)) {
      check(bool(txn.put(store.cf(storage::Cf::x_range), k, "")), "put range");
    }
    maybe_commit();
  }
  for (uint64_t e = 0; e < g.edges.size(); ++e) {
    tulmdb::Txn& txn = *holder;
    const auto id = uuid_of(e, 2);
    const auto src = uuid_of(g.edges[e].first, 1);
    const auto dst = uuid_of(g.edges[e].second, 1);
    v1::EdgeRecord r;
    r.set_edge_uuid(bytes(id));
    r.set_src(bytes(src));
    r.set_dst(bytes(dst));
    r.set_etype(1);
    r.set_name("REL");
    r.set_acl_tag(acl);
    r.set_t_created_us(1);
    const graph::apply::EdgeTuple t{src, 1, dst};
    check(bool(txn.put(store.cf(storage::Cf::g_edge), storage::keys::edge_key(kShard, id),
                       proto::encode_canonical(r))),
          "put edge");
    check(bool(graph::apply::put_edge_incidence_rows(txn, store, kShard, id, t,
                                                     graph::apply::kOwnBoth)),
          "incidence");
    check(bool(graph::apply::put_edge_history(txn, store, kShard, id, graph::apply::kHistoryActive,
                                              graph::apply::kOwnBoth, t)),
          "history");
    const auto adj = storage::keys::out_in_keys(kShard, src, 1, dst, id);
    check(bool(txn.put(store.cf(storage::Cf::g_out), adj.out, "")), "put out");
    check(bool(txn.put(store.cf(storage::Cf::g_in), adj.in, "")), "put in");
    maybe_commit();
  }
  check(bool(holder->commit()), "commit");
}

// Writes what the store still buffers to its tables and waits until the flushes are done, so the
// queries read the settled store of a warm server rather than a backlog of memtables.
void settle_store(const storage::Store& store) {
  const auto& unified = store.database().inner()->unified;
  if (!unified) return;
  unified->rotate(true);
  while (unified->immutable_count() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void exec_sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err);
    std::exit(1);
  }
}

void load_sqlite(const std::string& path, const Graph& g) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
  exec_sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  exec_sql(db,
           "CREATE TABLE node(uuid TEXT PRIMARY KEY, label TEXT, name TEXT, group_id TEXT, "
           "created_at INTEGER, score INTEGER);"
           "CREATE TABLE edge(id INTEGER PRIMARY KEY, src TEXT, dst TEXT, type TEXT);");
  exec_sql(db, "BEGIN");
  sqlite3_stmt* n = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO node VALUES(?,?,?,?,?,?)", -1, &n, nullptr);
  for (uint64_t i = 0; i < g.nodes; ++i) {
    const std::string u = text(uuid_of(i, 1));
    const std::string name = "e" + std::to_string(i);
    const std::string group = "g" + std::to_string(i % 100);
    sqlite3_bind_text(n, 1, u.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(n, 2, "Entity", -1, SQLITE_STATIC);
    sqlite3_bind_text(n, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(n, 4, group.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(n, 5, g.created[i]);
    sqlite3_bind_int64(n, 6, g.score[i]);
    check(sqlite3_step(n) == SQLITE_DONE, "insert node");
    sqlite3_reset(n);
  }
  sqlite3_finalize(n);
  sqlite3_stmt* e = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO edge VALUES(?,?,?,'RELATES_TO')", -1, &e, nullptr);
  for (uint64_t i = 0; i < g.edges.size(); ++i) {
    const std::string s = text(uuid_of(g.edges[i].first, 1));
    const std::string d = text(uuid_of(g.edges[i].second, 1));
    sqlite3_bind_int64(e, 1, static_cast<int64_t>(i));
    sqlite3_bind_text(e, 2, s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(e, 3, d.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(e) == SQLITE_DONE, "insert edge");
    sqlite3_reset(e);
  }
  sqlite3_finalize(e);
  exec_sql(db, "COMMIT");
  exec_sql(db,
           "CREATE INDEX node_name ON node(label, name);"
           "CREATE INDEX node_created ON node(label, created_at);"
           "CREATE INDEX edge_src ON edge(src, type); CREATE INDEX edge_dst ON edge(dst, type);"
           "ANALYZE;");
  sqlite3_close(db);
}

// ---- PostgreSQL, for both halves ----

// A PostgreSQL 15 server of our own in a temporary directory, reached over its Unix socket.
class Postgres {
 public:
  // Starts the server, or explains on standard error why it could not.
  static std::unique_ptr<Postgres> start() {
    const std::string bin = "/usr/lib/postgresql/15/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) != 0) {
      std::fprintf(stderr, "postgres: %s/initdb not found\n", bin.c_str());
      return nullptr;
    }
    char tmpl[] = "/tmp/kelvarin-bench-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    auto pg = std::unique_ptr<Postgres>(new Postgres(tmpl));
    // The server refuses to run as root: as root, it runs as the postgres account.
    const bool root = ::geteuid() == 0;
    ::chmod(tmpl, 0755);
    if (root && std::system(("chown postgres " + pg->dir_).c_str()) != 0) return nullptr;
    const std::string as = root ? "runuser -u postgres -- " : "";
    const std::string init = as + bin + "/initdb -D " + pg->dir_ + "/data -A trust -U bench " +
                             ">" + pg->dir_ + "/initdb.log 2>&1";
    if (std::system(init.c_str()) != 0) {
      std::fprintf(stderr, "postgres: initdb failed (see %s/initdb.log)\n", pg->dir_.c_str());
      return nullptr;
    }
    const std::string start = as + bin + "/pg_ctl -D " + pg->dir_ + "/data -w -l " + pg->dir_ +
                              "/server.log -o \"-c listen_addresses='' -k " + pg->dir_ +
                              " -c fsync=on -c synchronous_commit=on -c full_page_writes=on\" " +
                              "start >/dev/null 2>&1";
    if (std::system(start.c_str()) != 0) {
      std::fprintf(stderr, "postgres: the server did not start (see %s/server.log)\n",
                   pg->dir_.c_str());
      return nullptr;
    }
    pg->as_ = as;
    pg->bin_ = bin;
    pg->started_ = true;
    return pg;
  }

  ~Postgres() {
    if (started_) {
      const std::string stop =
          as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m fast stop >/dev/null 2>&1";
      (void)std::system(stop.c_str());
    }
    (void)std::system(("rm -rf " + dir_).c_str());
  }

  PGconn* connect() const {
    const std::string conninfo = "host=" + dir_ + " user=bench dbname=postgres";
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(c));
      std::exit(1);
    }
    return c;
  }

 private:
  explicit Postgres(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::string as_;
  std::string bin_;
  bool started_ = false;
};

void pg_exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "postgres: %s: %s\n", sql.c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
}

// Streams tab-separated lines into a table.
void pg_copy(PGconn* c, const char* table, uint64_t n,
             const std::function<std::string(uint64_t)>& line) {
  PGresult* r = PQexec(c, (std::string("COPY ") + table + " FROM STDIN").c_str());
  check(PQresultStatus(r) == PGRES_COPY_IN, "postgres COPY");
  PQclear(r);
  std::string buf;
  for (uint64_t i = 0; i < n; ++i) {
    buf += line(i);
    if (buf.size() > (1 << 20) || i + 1 == n) {
      check(PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) == 1, "postgres COPY data");
      buf.clear();
    }
  }
  check(PQputCopyEnd(c, nullptr) == 1, "postgres COPY end");
  r = PQgetResult(c);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "postgres COPY %s: %s\n", table, PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
  while ((r = PQgetResult(c)) != nullptr) PQclear(r);
}

void load_postgres(const Postgres& pg, const Graph& g) {
  PGconn* c = pg.connect();
  pg_exec(c,
          "CREATE TABLE node(uuid TEXT PRIMARY KEY, label TEXT, name TEXT, group_id TEXT, "
          "created_at BIGINT, score BIGINT);"
          "CREATE TABLE edge(id BIGINT PRIMARY KEY, src TEXT, dst TEXT, type TEXT);");
  pg_copy(c, "node", g.nodes, [&](uint64_t i) {
    return text(uuid_of(i, 1)) + "\tEntity\te" + std::to_string(i) + "\tg" +
           std::to_string(i % 100) + "\t" + std::to_string(g.created[i]) + "\t" +
           std::to_string(g.score[i]) + "\n";
  });
  pg_copy(c, "edge", g.edges.size(), [&](uint64_t i) {
    return std::to_string(i) + "\t" + text(uuid_of(g.edges[i].first, 1)) + "\t" +
           text(uuid_of(g.edges[i].second, 1)) + "\tRELATES_TO\n";
  });
  pg_exec(c,
          "CREATE INDEX node_name ON node(label, name);"
          "CREATE INDEX node_created ON node(label, created_at);"
          "CREATE INDEX edge_src ON edge(src, type); CREATE INDEX edge_dst ON edge(dst, type);");
  pg_exec(c, "VACUUM ANALYZE");
  PQfinish(c);
}

// The SQLite text of a query in PostgreSQL's dialect: numbered parameters and strpos for instr.
std::string pg_dialect(std::string sql) {
  for (size_t at; (at = sql.find("?1")) != std::string::npos;) sql.replace(at, 2, "$1");
  for (size_t at; (at = sql.find("instr(")) != std::string::npos;) sql.replace(at, 6, "strpos(");
  return sql;
}

// ---- the read half ----

// One query: the Cypher text with $p, the SQL text with ?1, and how to pick a parameter.
struct Query {
  const char* name;
  const char* cypher;
  const char* sql;
  std::function<std::string(std::mt19937_64&)> param;
  // A query without a parameter runs ops / runs_divisor times: most of them count over the whole
  // shard and take milliseconds each.
  uint64_t runs_divisor = 20;
};

struct Timing {
  double qps = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t rows = 0;  // result rows of the first parameter, summed over count columns
  // The same over every statement of the run: for a count over an expansion, the neighbours
  // (or paths) the run counted.
  uint64_t all_rows = 0;
  // Processor time of the calling threads per query (for PostgreSQL only the client's share).
  double cpu_us = 0;
};

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Processor time of every thread of the process: a write's share of the raft group's threads too.
double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

Timing run_threads(int threads, uint64_t ops, const std::function<uint64_t(uint64_t, int)>& one) {
  std::vector<std::vector<double>> lat(threads);
  std::atomic<uint64_t> first_rows{0};
  std::atomic<uint64_t> all_rows{0};
  std::vector<double> cpu(threads);
  // Every thread starts when all have been created: starting threads is not the engine's time,
  // and with few operations per thread it would weigh on the rate.
  std::atomic<int> waiting{threads};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      lat[t].reserve(ops);
      waiting.fetch_sub(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const double c0 = thread_cpu_us();
      uint64_t mine = 0;
      for (uint64_t i = 0; i < ops; ++i) {
        const auto s = Clock::now();
        const uint64_t rows = one(i, t);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        if (t == 0 && i == 0) first_rows = rows;
        mine += rows;
      }
      cpu[t] = thread_cpu_us() - c0;
      all_rows.fetch_add(mine);
    });
  }
  while (waiting.load() > 0) std::this_thread::yield();
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Timing out;
  out.qps = static_cast<double>(all.size()) / secs;
  out.p50_us = all[all.size() / 2];
  out.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  out.rows = first_rows;
  out.all_rows = all_rows;
  for (double c : cpu) out.cpu_us += c;
  out.cpu_us /= static_cast<double>(all.size());
  if (env_or("QUERY_BENCH_LATENCY", 0) != 0) {
    // Where the time of a run goes: the first statement, the mean against the median, the tail.
    double sum = 0;
    for (double v : all) sum += v;
    std::printf(
        "    latency us: first %.1f mean %.1f p90 %.1f p99.9 %.1f max %.1f; wall %.1f; "
        "kept answers %.1f MiB\n",
        lat[0].empty() ? 0.0 : lat[0][0], sum / static_cast<double>(all.size()),
        all[all.size() * 9 / 10], all[std::min(all.size() - 1, all.size() * 999 / 1000)],
        all.back(), secs * 1e6 / static_cast<double>(all.size()) * threads,
        static_cast<double>(graph::ExpandCache::shared().bytes()) / (1 << 20));
  }
  return out;
}

// One query on PostgreSQL: a connection and a prepared statement per thread.
Timing run_postgres(const Postgres& pg, const Query& q, int threads, uint64_t n_ops,
                    const std::vector<std::vector<std::string>>& params) {
  const std::string sql = pg_dialect(q.sql);
  const bool is_count =
      sql.find("count(*) FROM") != std::string::npos && sql.find("GROUP BY") == std::string::npos;
  std::vector<PGconn*> conns(threads);
  for (int t = 0; t < threads; ++t) {
    conns[t] = pg.connect();
    PGresult* r = PQprepare(conns[t], "q", sql.c_str(), q.param ? 1 : 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "postgres: %s: %s\n", sql.c_str(), PQerrorMessage(conns[t]));
      std::exit(1);
    }
    PQclear(r);
  }
  Timing out = run_threads(threads, n_ops, [&](uint64_t i, int t) -> uint64_t {
    const char* values[1] = {q.param ? params[t][i].c_str() : nullptr};
    PGresult* r = PQexecPrepared(conns[t], "q", q.param ? 1 : 0, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "postgres: %s: %s\n", q.name, PQerrorMessage(conns[t]));
      std::exit(1);
    }
    const int rows = PQntuples(r);
    const uint64_t n = is_count && rows == 1 ? std::strtoull(PQgetvalue(r, 0, 0), nullptr, 10)
                                             : static_cast<uint64_t>(rows);
    PQclear(r);
    return n;
  });
  for (auto* c : conns) PQfinish(c);
  return out;
}

// A result's size: the value of a single count column, else the number of rows.
uint64_t result_size(const std::vector<exec::Row>& rows) {
  if (rows.size() == 1 && rows[0].size() == 1) {
    if (const int64_t* n = rows[0].bindings()[0].second.if_int()) return static_cast<uint64_t>(*n);
  }
  return rows.size();
}

int run_read_half() {
  const uint64_t nodes = env_or("QUERY_BENCH_NODES", 100000);
  const uint64_t edges = env_or("QUERY_BENCH_EDGES", 1000000);
  const uint64_t ops = env_or("QUERY_BENCH_OPS", 200);
  common::TempDir dir;
  const Graph g = generate(nodes, edges);

  auto t0 = Clock::now();
  auto store = storage::Store::open(dir.sub("store"));
  check(bool(store), "store open");
  load_store(**store, g);
  settle_store(**store);
  if (env_or("QUERY_BENCH_LATENCY", 0) != 0) {
    // The tables the queries read (tables/KiB per level): fresh flushes or a compaction's output,
    // and how they compare with the block cache.
    std::string shape;
    for (const auto& f : storage::kDataFamilies) {
      std::string levels;
      for (auto [tables, bytes] : (*store)->database().get_column_family(f.name)->level_summary()) {
        if (tables != 0) levels += fmt::format(" {}/{}", tables, bytes >> 10);
      }
      if (!levels.empty()) shape += fmt::format(" {}:{}", f.name, levels);
    }
    std::printf("store tables:%s\n", shape.c_str());
  }
  std::printf("loaded %llu nodes, %llu edges into the store in %.1f s\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(edges),
              std::chrono::duration<double>(Clock::now() - t0).count());
  t0 = Clock::now();
  const std::string sqlite_path = dir.sub("sqlite.db");
  load_sqlite(sqlite_path, g);
  std::printf("loaded SQLite %s in %.1f s\n", sqlite3_libversion(),
              std::chrono::duration<double>(Clock::now() - t0).count());

  std::unique_ptr<Postgres> pg;
  if (env_or("QUERY_BENCH_PG", 1) != 0) {
    t0 = Clock::now();
    pg = Postgres::start();
    if (pg) {
      load_postgres(*pg, g);
      std::printf("loaded PostgreSQL (libpq %d) in %.1f s\n", PQlibVersion(),
                  std::chrono::duration<double>(Clock::now() - t0).count());
    } else {
      std::printf("PostgreSQL: not started; SQLite only\n");
    }
  }

  // The hub of the power-law half has the most out-edges.
  std::vector<uint64_t> out_degree(nodes);
  for (const auto& [s, d] : g.edges) ++out_degree[s];
  const uint64_t hub = static_cast<uint64_t>(
      std::max_element(out_degree.begin(), out_degree.end()) - out_degree.begin());

  auto any_node = [nodes](std::mt19937_64& r) { return text(uuid_of(r() % nodes, 1)); };
  const std::vector<Query> queries = {
      {"uuid point lookup", "MATCH (n {uuid: $p}) RETURN n.name",
       "SELECT name FROM node WHERE uuid = ?1", any_node},
      {"indexed equality", "MATCH (n:Entity {name: $p}) RETURN n.uuid",
       "SELECT uuid FROM node WHERE label = 'Entity' AND name = ?1",
       [nodes](std::mt19937_64& r) { return "e" + std::to_string(r() % nodes); }},
      {"unindexed filter count", "MATCH (n:Entity) WHERE n.score > 990 RETURN count(n)",
       "SELECT count(*) FROM node WHERE label = 'Entity' AND score > 990", nullptr},
      {"1-hop count", "MATCH (a {uuid: $p})-[:RELATES_TO]->(b) RETURN count(b)",
       "SELECT count(*) FROM edge WHERE src = ?1 AND type = 'RELATES_TO'", any_node},
      {"1-hop count, hub", "MATCH (a {uuid: $p})-[:RELATES_TO]->(b) RETURN count(b)",
       "SELECT count(*) FROM edge WHERE src = ?1 AND type = 'RELATES_TO'",
       [hub](std::mt19937_64&) { return text(uuid_of(hub, 1)); }},
      {"2-hop count", "MATCH (a {uuid: $p})-[:RELATES_TO]->()-[:RELATES_TO]->(c) RETURN count(c)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'RELATES_TO' "
       "AND e2.id <> e1.id WHERE e1.src = ?1 AND e1.type = 'RELATES_TO'",
       any_node},
      {"*1..3 count", "MATCH (a {uuid: $p})-[:RELATES_TO*1..3]->(c) RETURN count(c)",
       "WITH RECURSIVE w(node, depth, path) AS (SELECT dst, 1, ',' || id || ',' FROM edge "
       "WHERE src = ?1 AND type = 'RELATES_TO' UNION ALL SELECT e.dst, w.depth + 1, w.path || "
       "e.id || ',' FROM edge e JOIN w ON e.src = w.node AND e.type = 'RELATES_TO' WHERE w.depth "
       "< 3 AND instr(w.path, ',' || e.id || ',') = 0) SELECT count(*) FROM w",
       any_node},
      {"count per group", "MATCH (n:Entity) RETURN n.group_id, count(*)",
       "SELECT group_id, count(*) FROM node WHERE label = 'Entity' GROUP BY group_id", nullptr},
      {"ORDER BY created_at DESC LIMIT 10",
       "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 10",
       "SELECT name FROM node WHERE label = 'Entity' ORDER BY created_at DESC LIMIT 10", nullptr,
       1},
  };

  std::printf("\n%-34s %7s %12s %10s %10s %10s %10s\n", "query", "threads", "engine", "qps",
              "p50 us", "p99 us", "cpu us");
  bool agree = true;
  const char* only = std::getenv("QUERY_BENCH_ONLY");
  for (const auto& q : queries) {
    if (only != nullptr && std::string(q.name).find(only) == std::string::npos) continue;
    if (only != nullptr && env_or("QUERY_BENCH_EXACT", 0) != 0 && q.name != std::string(only)) {
      continue;
    }
    auto parsed = cypher::parse_script(q.cypher);
    check(bool(parsed), q.cypher);
    auto plans = cypher::lower(*parsed);
    check(bool(plans), q.cypher);
    const cypher::LogicalPlan plan = plans->back();
    // Prepared with the plan, as the engine keeps them with a script it planned.
    const auto columns = exec::output_columns(plan.roots.front());
    for (int threads : {1, 8}) {
      if (const uint64_t t = env_or("QUERY_BENCH_THREADS", 0); t != 0 && t != uint64_t(threads)) {
        continue;
      }
      // The same parameters for both engines. The eight-thread run draws other nodes than the
      // one-thread run, so its expansions are first-seen as well rather than warmed by it.
      std::vector<std::vector<std::string>> params(threads);
      for (int t = 0; t < threads; ++t) {
        std::mt19937_64 r(1000 + 100 * (threads - 1) + t);
        for (uint64_t i = 0; i < ops; ++i) params[t].push_back(q.param ? q.param(r) : "");
      }
      const uint64_t n_ops = q.param ? ops : std::max<uint64_t>(ops / q.runs_divisor, 5);
      const auto& block_cache = (*store)->database().inner()->ctx->block_cache;
      const uint64_t misses_before = block_cache->misses();
      const size_t tables_before = (*store)->database().inner()->ctx->table_cache->size();
      Timing ours = run_threads(threads, n_ops, [&](uint64_t i, int t) -> uint64_t {
        exec::ReadRequest req;
        req.store = store->get();
        req.shard = kShard;
        req.scope = exec::AclScope::all();
        req.columns = &columns;
        if (q.param) req.params["p"] = types::Value(params[t][i]);
        auto r = exec::execute_read_with_stats(plan, std::move(req));
        if (!r) {
          std::fprintf(stderr, "%s: %s\n", q.name, r.error().display().c_str());
          std::exit(1);
        }
        return result_size(r->rows);
      });
      if (env_or("QUERY_BENCH_LATENCY", 0) != 0) {
        // Blocks read from the files, and tables the statements had to open themselves.
        std::printf("    block-cache misses per statement %.2f, tables opened %lld\n",
                    static_cast<double>(block_cache->misses() - misses_before) /
                        static_cast<double>(n_ops * threads),
                    static_cast<long long>((*store)->database().inner()->ctx->table_cache->size()) -
                        static_cast<long long>(tables_before));
      }
      std::vector<sqlite3*> conns(threads);
      std::vector<sqlite3_stmt*> stmts(threads);
      for (int t = 0; t < threads; ++t) {
        check(sqlite3_open_v2(sqlite_path.c_str(), &conns[t], SQLITE_OPEN_READONLY, nullptr) ==
                  SQLITE_OK,
              "sqlite open");
        check(sqlite3_prepare_v2(conns[t], q.sql, -1, &stmts[t], nullptr) == SQLITE_OK, q.sql);
      }
      Timing lite = run_threads(threads, n_ops, [&](uint64_t i, int t) -> uint64_t {
        sqlite3_stmt* s = stmts[t];
        if (q.param) sqlite3_bind_text(s, 1, params[t][i].c_str(), -1, SQLITE_TRANSIENT);
        uint64_t rows = 0;
        int64_t count = -1;
        int cols = sqlite3_column_count(s);
        while (sqlite3_step(s) == SQLITE_ROW) {
          ++rows;
          if (cols == 1) count = sqlite3_column_int64(s, 0);
        }
        sqlite3_reset(s);
        const bool is_count = std::string(q.sql).find("count(*) FROM") != std::string::npos &&
                              std::string(q.sql).find("GROUP BY") == std::string::npos;
        return is_count && rows == 1 ? static_cast<uint64_t>(count) : rows;
      });
      for (int t = 0; t < threads; ++t) {
        sqlite3_finalize(stmts[t]);
        sqlite3_close(conns[t]);
      }
      // One line per engine; a peer whose row count differs from ours is reported under it.
      auto report = [&](const char* name, const char* engine, const Timing& t) {
        std::printf("%-34s %7d %12s %10.0f %10.1f %10.1f %10.1f\n", name, threads, engine, t.qps,
                    t.p50_us, t.p99_us, t.cpu_us);
        if (t.rows != ours.rows) {
          agree = false;
          std::printf("  row counts differ: %llu (ours) vs %llu (%s)\n",
                      static_cast<unsigned long long>(ours.rows),
                      static_cast<unsigned long long>(t.rows), engine);
        }
      };
      report(q.name, "kelvarin", ours);
      report("", "sqlite", lite);
      if (pg) report("", "postgres", run_postgres(*pg, q, threads, n_ops, params));
      // Random start nodes: mostly expansions this snapshot has not seen before, whose every
      // neighbour is read and checked from the store (the hub's are served from kept answers
      // after its first statement).
      if (q.param && std::string(q.name).find("hop count") != std::string::npos &&
          std::string(q.name).find("hub") == std::string::npos) {
        const double statements = static_cast<double>(n_ops * threads);
        for (const auto& [engine, t] : {std::pair{"kelvarin", &ours}, {"sqlite", &lite}}) {
          const double counted = static_cast<double>(t->all_rows) / statements;
          std::printf("  %s: %.1f counted per statement, %.3f M counted/s\n", engine, counted,
                      counted * t->qps / 1e6);
        }
      }
      if (std::string(q.name) == "1-hop count, hub" && threads == 1) {
        std::printf("  hub out-degree %llu: %.2f M neighbours/s\n",
                    static_cast<unsigned long long>(out_degree[hub]),
                    static_cast<double>(out_degree[hub]) / ours.p50_us);
      }
    }
  }
  std::printf("\nrow counts %s\n", agree ? "agree" : "DIFFER");
  return agree ? 0 : 1;
}

// ---- the write half ----

// Rows of one script: uuid text and name of each new node.
types::Value rows_param(uint64_t first, uint64_t n) {
  types::ValueList rows;
  for (uint64_t i = first; i < first + n; ++i) {
    types::ValueMap row;
    row["uuid"] = types::Value(text(uuid_of(i, 3)));
    row["name"] = types::Value("w" + std::to_string(i));
    rows.emplace_back(std::move(row));
  }
  return types::Value(std::move(rows));
}

struct Rate {
  double per_sec = 0;
  double p50_us = 0;
};

// Runs `n` steps on one thread, returning steps per second and the median step.
Rate timed(uint64_t n, const std::function<void(uint64_t)>& step) {
  std::vector<double> lat;
  lat.reserve(n);
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    const auto s = Clock::now();
    step(i);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  return {static_cast<double>(n) / secs, lat.empty() ? 0 : lat[lat.size() / 2]};
}

void print_rate(const char* what, const char* engine, const Rate& r, double rows_per_step) {
  std::printf("%-40s %10s %12.0f %12.0f %10.1f\n", what, engine, r.per_sec,
              r.per_sec * rows_per_step, r.p50_us);
}

// The 1, 5 and 15 minute load averages, empty where the system does not say: on a shared
// machine a ratio is read together with the load it was measured under.
std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return {};
  char a[16] = {}, b[16] = {}, c[16] = {};
  const bool read = std::fscanf(f, "%15s %15s %15s", a, b, c) == 3;
  std::fclose(f);
  return read ? fmt::format("{} {} {}", a, b, c) : std::string();
}

// The summary of paired blocks, each run on our engine and then on SQLite: the median of the
// pairs' rate ratios (and their spread), the median of each side's median latency, and the load
// average once the pairs are done.
void print_pairs(uint64_t pairs, uint64_t block, const std::vector<double>& ratios,
                 const std::vector<double>& ours_us, const std::vector<double>& theirs_us) {
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "  %llu pairs of %llu writes: median kelvarin / sqlite = %.2f (lowest %.2f, highest "
      "%.2f), median p50 us %.1f / %.1f, load average %s\n",
      static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(block),
      median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), median(ours_us), median(theirs_us),
      load_average().c_str());
}

exec::ExecOutcome must(exec::EngineResult<exec::ExecOutcome> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Whether the write half runs the part of that name and thread count: QUERY_BENCH_ONLY and
// QUERY_BENCH_EXACT as in the read half, QUERY_BENCH_THREADS (1 or 8) for the single-row updates.
// The unbatched creates always run: the later parts write and read the rows they make.
bool write_part_selected(std::string_view name, int threads = 1) {
  if (const uint64_t t = env_or("QUERY_BENCH_THREADS", 0); t != 0 && t != uint64_t(threads)) {
    return false;
  }
  const char* only = std::getenv("QUERY_BENCH_ONLY");
  if (only == nullptr) return true;
  if (env_or("QUERY_BENCH_EXACT", 0) != 0) return name == only;
  return name.find(only) != std::string_view::npos;
}

int run_write_half() {
  const uint64_t write_rows = env_or("QUERY_BENCH_WRITE_ROWS", 20000);
  const uint64_t sets = env_or("QUERY_BENCH_SETS", 2000);
  const uint64_t n_vectors = env_or("QUERY_BENCH_VECTORS", 10000);
  common::TempDir dir;

  ::setenv("KELVARIN_MAX_WRITE_BATCH_EFFECTS", "1000000", 0);
  auto opened = exec::Engine::open(dir.sub("engine"));
  if (!opened) {
    std::fprintf(stderr, "engine open: %s\n", opened.error().display().c_str());
    return 1;
  }
  exec::Engine& engine = **opened;

  sqlite3* lite = nullptr;
  check(sqlite3_open(dir.sub("write.db").c_str(), &lite) == SQLITE_OK, "sqlite open");
  exec_sql(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  exec_sql(lite,
           "CREATE TABLE node(uuid TEXT PRIMARY KEY, label TEXT, name TEXT, group_id TEXT, "
           "score INTEGER)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(lite, "INSERT INTO node VALUES(?1, 'Entity', ?2, 'g', 0)", -1, &ins, nullptr);
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(lite, "UPDATE node SET score = ?2 WHERE uuid = ?1", -1, &upd, nullptr);

  auto pg_server = env_or("QUERY_BENCH_PG", 1) != 0 ? Postgres::start() : nullptr;
  PGconn* pg = pg_server ? pg_server->connect() : nullptr;
  if (pg) {
    pg_exec(pg,
            "CREATE TABLE node(uuid TEXT PRIMARY KEY, label TEXT, name TEXT, group_id TEXT, "
            "score BIGINT)");
    std::printf("PostgreSQL %d over its Unix socket, fsync and synchronous_commit on\n",
                PQserverVersion(pg));
  } else {
    std::printf("PostgreSQL: not started; SQLite only\n");
  }

  std::printf("\n%-40s %10s %12s %12s %10s\n", "write", "engine", "scripts/s", "rows/s", "p50 us");
  const char* create =
      "UNWIND $rows AS r CREATE (n:Entity {uuid: r.uuid, name: r.name, group_id: 'g'})";
  uint64_t next = 0;
  for (uint64_t per : {1ull, 100ull, 1000ull}) {
    const uint64_t scripts =
        std::max<uint64_t>(1, (per == 1 ? std::min<uint64_t>(write_rows, sets) : write_rows) / per);
    std::vector<types::ValueMap> params(scripts);
    const uint64_t base = next;
    for (uint64_t s = 0; s < scripts; ++s) params[s]["rows"] = rows_param(base + s * per, per);
    next += scripts * per;
    const std::string what = "UNWIND CREATE, " + std::to_string(per) + " row(s)/script";
    print_rate(
        what.c_str(), "kelvarin",
        timed(scripts, [&](uint64_t s) { must(engine.execute(create, params[s]), "create"); }),
        static_cast<double>(per));
    const uint64_t lite_base = base;
    // One SQLite transaction inserting the rows from `first` on.
    auto their_create = [&](uint64_t first) {
      exec_sql(lite, "BEGIN");
      for (uint64_t i = 0; i < per; ++i) {
        const std::string u = text(uuid_of(first + i, 3));
        const std::string name = "w" + std::to_string(first + i);
        sqlite3_bind_text(ins, 1, u.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(ins) == SQLITE_DONE, "sqlite insert");
        sqlite3_reset(ins);
      }
      exec_sql(lite, "COMMIT");
    };
    print_rate("", "sqlite", timed(scripts, [&](uint64_t s) { their_create(lite_base + s * per); }),
               static_cast<double>(per));
    if (pg) {
      print_rate("", "postgres",
                 timed(scripts,
                       [&](uint64_t s) {
                         std::string sql = "INSERT INTO node VALUES ";
                         for (uint64_t i = 0; i < per; ++i) {
                           const uint64_t k = lite_base + s * per + i;
                           sql += (i ? ",('" : "('") + text(uuid_of(k, 3)) + "','Entity','w" +
                                  std::to_string(k) + "','g',0)";
                         }
                         pg_exec(pg, sql);
                       }),
                 static_cast<double>(per));
    }
    // With QUERY_BENCH_CREATE_PAIRS=n: n more rounds of one-row scripts, each a block on our
    // engine and then the same rows on SQLite, back to back (as the paired updates below).
    if (const uint64_t pairs = env_or("QUERY_BENCH_CREATE_PAIRS", 0); per == 1 && pairs > 0) {
      std::vector<double> ratios, ours_us, theirs_us;
      for (uint64_t r = 0; r < pairs; ++r) {
        const uint64_t first = next;
        next += scripts;
        std::vector<types::ValueMap> block(scripts);
        for (uint64_t s = 0; s < scripts; ++s) block[s]["rows"] = rows_param(first + s, 1);
        const Rate a =
            timed(scripts, [&](uint64_t s) { must(engine.execute(create, block[s]), "create"); });
        const Rate b = timed(scripts, [&](uint64_t s) { their_create(first + s); });
        ratios.push_back(a.per_sec / b.per_sec);
        ours_us.push_back(a.p50_us);
        theirs_us.push_back(b.p50_us);
      }
      print_pairs(pairs, scripts, ratios, ours_us, theirs_us);
    }
  }

  // One script, committed per 1,000 rows.
  if (write_part_selected("IN TRANSACTIONS OF 1000 ROWS")) {
    const uint64_t n = write_rows;
    types::ValueMap p;
    p["rows"] = rows_param(next, n);
    const uint64_t base = next;
    next += n;
    const std::string chunked =
        "UNWIND $rows AS r CALL (r) { CREATE (n:Entity {uuid: r.uuid, name: r.name, group_id: "
        "'g'}) } IN TRANSACTIONS OF 1000 ROWS";
    print_rate("IN TRANSACTIONS OF 1000 ROWS", "kelvarin",
               timed(1, [&](uint64_t) { must(engine.execute(chunked, p), "chunked"); }),
               static_cast<double>(n));
    print_rate("", "sqlite",
               timed(1,
                     [&](uint64_t) {
                       for (uint64_t i = 0; i < n; ++i) {
                         if (i % 1000 == 0) exec_sql(lite, "BEGIN");
                         const std::string u = text(uuid_of(base + i, 3));
                         const std::string name = "w" + std::to_string(base + i);
                         sqlite3_bind_text(ins, 1, u.c_str(), -1, SQLITE_TRANSIENT);
                         sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
                         check(sqlite3_step(ins) == SQLITE_DONE, "sqlite insert");
                         sqlite3_reset(ins);
                         if (i % 1000 == 999 || i + 1 == n) exec_sql(lite, "COMMIT");
                       }
                     }),
               static_cast<double>(n));
  }

  // One script whose every row changes the same node: its score, then its labels (one new label
  // a row, at most 50,000 of them, below the label ids a shard has).
  if (write_part_selected("UNWIND SET on one node")) {
    const uint64_t n = write_rows;
    const std::string target = text(uuid_of(0, 3));
    types::ValueList values;
    types::ValueList labels;
    for (uint64_t i = 0; i < n; ++i) values.emplace_back(static_cast<int64_t>(i));
    for (uint64_t i = 0; i < std::min<uint64_t>(n, 50000); ++i) {
      labels.emplace_back("Row" + std::to_string(i));
    }
    types::ValueMap p;
    p["u"] = types::Value(target);
    p["values"] = types::Value(std::move(values));
    p["labels"] = types::Value(std::move(labels));
    print_rate(
        "UNWIND SET on one node, score", "kelvarin",
        timed(1,
              [&](uint64_t) {
                must(engine.execute("MATCH (n {uuid: $u}) UNWIND $values AS v SET n.score = v", p),
                     "unwind set");
              }),
        static_cast<double>(n));
    print_rate("", "sqlite",
               timed(1,
                     [&](uint64_t) {
                       exec_sql(lite, "BEGIN");
                       for (uint64_t i = 0; i < n; ++i) {
                         sqlite3_bind_text(upd, 1, target.c_str(), -1, SQLITE_TRANSIENT);
                         sqlite3_bind_int64(upd, 2, static_cast<int64_t>(i));
                         check(sqlite3_step(upd) == SQLITE_DONE, "sqlite update");
                         sqlite3_reset(upd);
                       }
                       exec_sql(lite, "COMMIT");
                     }),
               static_cast<double>(n));
    print_rate("UNWIND SET on one node, labels", "kelvarin",
               timed(1,
                     [&](uint64_t) {
                       must(
                           engine.execute("MATCH (n {uuid: $u}) UNWIND $labels AS l SET n:$(l)", p),
                           "unwind set labels");
                     }),
               static_cast<double>(std::min<uint64_t>(n, 50000)));
    // The node now holds its many labels: rows that keep it bound, then read for another name or
    // for the node's own property.
    auto per_row = [&](const char* what, const char* script) {
      print_rate(what, "kelvarin",
                 timed(1, [&](uint64_t) { must(engine.execute(script, p), what); }),
                 static_cast<double>(n));
    };
    per_row("UNWIND SET on one node, score, rows returned",
            "MATCH (n {uuid: $u}) UNWIND $values AS v SET n.score = v RETURN v");
    per_row("UNWIND SET on one node, score, node read after",
            "MATCH (n {uuid: $u}) UNWIND $values AS v SET n.score = v WITH n, v RETURN n.score");
    per_row("UNWIND MERGE SET on one node, score",
            "UNWIND $values AS v MERGE (n {uuid: $u}) SET n.score = v");
    // The list unwound bound beside it in every row: each row the write lends holds it once.
    per_row("UNWIND SET on one node, score, list bound beside",
            "MATCH (n {uuid: $u}) WITH n, $values AS l UNWIND l AS v SET n.score = v");
    // A node of its own, given the same labels: its whole map set every row.
    p["m"] = types::Value(text(uuid_of(0, 9)));
    must(engine.execute("CREATE (m {uuid: $m, group_id: 'bench-map'}) WITH m UNWIND $labels AS l "
                        "SET m:$(l)",
                        p),
         "map node");
    per_row("UNWIND SET on one node, whole map",
            "MATCH (m {uuid: $m}) UNWIND $values AS v SET m = {score: v, group_id: 'bench-map'}");
  }

  // Single-row updates, one durable commit each.
  {
    std::mt19937_64 rng(7);
    std::vector<std::string> targets;
    for (uint64_t i = 0; i < sets; ++i) targets.push_back(text(uuid_of(rng() % next, 3)));
    const char* set = "MATCH (n {uuid: $u}) SET n.score = $s";
    constexpr int kThreads = 8;
    const std::string what8 = "single-row SET, " + std::to_string(kThreads) + " threads";
    if (write_part_selected("single-row SET")) {
      // The least processor time of a block of writes is the figure a loaded machine disturbs
      // least.
      constexpr uint64_t kBlock = 200;
      double best_block = 0;
      double block0 = thread_cpu_us();
      const double own0 = block0;
      const double all0 = process_cpu_us();
      // One update of a node's score, on each engine.
      auto our_set = [&](const std::string& target, uint64_t value) {
        types::ValueMap p;
        p["u"] = types::Value(target);
        p["s"] = types::Value(static_cast<int64_t>(value));
        must(engine.execute(set, p), "set");
      };
      auto their_set = [&](const std::string& target, uint64_t value) {
        sqlite3_bind_text(upd, 1, target.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(upd, 2, static_cast<int64_t>(value));
        check(sqlite3_step(upd) == SQLITE_DONE, "sqlite update");
        sqlite3_reset(upd);
      };
      const Rate ours = timed(sets, [&](uint64_t i) {
        our_set(targets[i], i);
        if ((i + 1) % kBlock == 0) {
          const double now = thread_cpu_us();
          const double per = (now - block0) / static_cast<double>(kBlock);
          if (best_block == 0 || per < best_block) best_block = per;
          block0 = now;
        }
      });
      const double own_us = (thread_cpu_us() - own0) / static_cast<double>(sets);
      const double all_us = (process_cpu_us() - all0) / static_cast<double>(sets);
      print_rate("single-row SET", "kelvarin", ours, 1);
      std::printf(
          "  cpu us per write: proposer %.1f (best block of %llu: %.1f), whole process %.1f\n",
          own_us, static_cast<unsigned long long>(kBlock), best_block, all_us);
      const Rate theirs = timed(sets, [&](uint64_t i) { their_set(targets[i], i); });
      print_rate("", "sqlite", theirs, 1);
      if (pg) {
        print_rate("", "postgres",
                   timed(sets,
                         [&](uint64_t i) {
                           pg_exec(pg, "UPDATE node SET score = " + std::to_string(i) +
                                           " WHERE uuid = '" + targets[i] + "'");
                         }),
                   1);
      }
      std::printf("  durable single-row writes: kelvarin / sqlite = %.2f\n",
                  ours.per_sec / theirs.per_sec);
      // With QUERY_BENCH_SET_PAIRS=n: n more rounds, each a block of the same updates on our
      // engine and then on SQLite, back to back. On a shared machine the load moves between the
      // two runs above; within one pair it moves much less, so the median of the pairs' ratios
      // is the steadier comparison.
      if (const uint64_t pairs = env_or("QUERY_BENCH_SET_PAIRS", 0); pairs > 0) {
        const uint64_t block = std::max<uint64_t>(1, sets / pairs);
        std::vector<double> ratios, ours_us, theirs_us;
        uint64_t value = sets;
        for (uint64_t r = 0; r < pairs; ++r) {
          const uint64_t first = r * block % sets;
          auto target_of = [&](uint64_t i) -> const std::string& {
            return targets[(first + i) % sets];
          };
          const Rate a = timed(block, [&](uint64_t i) { our_set(target_of(i), value + i); });
          const Rate b = timed(block, [&](uint64_t i) { their_set(target_of(i), value + i); });
          value += block;
          ratios.push_back(a.per_sec / b.per_sec);
          ours_us.push_back(a.p50_us);
          theirs_us.push_back(b.p50_us);
        }
        print_pairs(pairs, block, ratios, ours_us, theirs_us);
      }
    }

    // The same updates from 8 threads at once: one engine; a connection per thread for SQLite
    // (each waiting up to 10 s for the write lock) and PostgreSQL.
    if (write_part_selected(what8, kThreads)) {
      const uint64_t per = std::max<uint64_t>(1, sets / kThreads);
      auto target = [&](uint64_t i, int t) -> const std::string& {
        return targets[(static_cast<uint64_t>(t) * per + i) % targets.size()];
      };
      const double all8 = process_cpu_us();
      const Timing ours8 = run_threads(kThreads, per, [&](uint64_t i, int t) -> uint64_t {
        types::ValueMap p;
        p["u"] = types::Value(target(i, t));
        p["s"] = types::Value(static_cast<int64_t>(i));
        must(engine.execute(set, p), "set");
        return 0;
      });
      const double all8_us = (process_cpu_us() - all8) / static_cast<double>(per * kThreads);
      print_rate(what8.c_str(), "kelvarin", Rate{ours8.qps, ours8.p50_us}, 1);
      std::printf("  cpu us per write: proposers %.1f, whole process %.1f\n", ours8.cpu_us,
                  all8_us);
      std::vector<sqlite3*> conns(kThreads, nullptr);
      std::vector<sqlite3_stmt*> stmts(kThreads, nullptr);
      for (int t = 0; t < kThreads; ++t) {
        check(sqlite3_open(dir.sub("write.db").c_str(), &conns[t]) == SQLITE_OK, "sqlite open");
        sqlite3_busy_timeout(conns[t], 10000);
        exec_sql(conns[t], "PRAGMA synchronous=FULL;");
        sqlite3_prepare_v2(conns[t], "UPDATE node SET score = ?2 WHERE uuid = ?1", -1, &stmts[t],
                           nullptr);
      }
      const Timing theirs8 = run_threads(kThreads, per, [&](uint64_t i, int t) -> uint64_t {
        sqlite3_stmt* st = stmts[static_cast<size_t>(t)];
        sqlite3_bind_text(st, 1, target(i, t).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, static_cast<int64_t>(i));
        check(sqlite3_step(st) == SQLITE_DONE, "sqlite update");
        sqlite3_reset(st);
        return 0;
      });
      print_rate("", "sqlite", Rate{theirs8.qps, theirs8.p50_us}, 1);
      for (int t = 0; t < kThreads; ++t) {
        sqlite3_finalize(stmts[t]);
        sqlite3_close(conns[t]);
      }
      if (pg) {
        std::vector<PGconn*> pgs(kThreads, nullptr);
        for (auto& c : pgs) c = pg_server->connect();
        const Timing pg8 = run_threads(kThreads, per, [&](uint64_t i, int t) -> uint64_t {
          pg_exec(pgs[static_cast<size_t>(t)], "UPDATE node SET score = " + std::to_string(i) +
                                                   " WHERE uuid = '" + target(i, t) + "'");
          return 0;
        });
        print_rate("", "postgres", Rate{pg8.qps, pg8.p50_us}, 1);
        for (auto* c : pgs) PQfinish(c);
      }
      std::printf("  durable single-row writes, %d threads: kelvarin / sqlite = %.2f\n", kThreads,
                  ours8.qps / theirs8.qps);
    }
  }

  // Vectors: 384 dimensions, stored through the engine's own commits.
  if (write_part_selected("cosine window, top 10")) {
    constexpr size_t kDim = 384;
    std::mt19937_64 rng(11);
    std::normal_distribution<float> nd;
    const auto t0 = Clock::now();
    for (uint64_t first = 0; first < n_vectors; first += 1000) {
      auto r = engine.commit_built_batch(
          [&](const storage::Store&, uint32_t shard, v1::EffectsBatch& b) {
            b.set_shard_id(shard);
            b.set_request_id("vectors-" + std::to_string(first));
            const auto tag = types::AclTag::group_for("v").to_bytes();
            for (uint64_t i = first; i < std::min(n_vectors, first + 1000); ++i) {
              auto* node = b.add_effects()->mutable_put_node();
              node->set_uuid(bytes(uuid_of(i, 4)));
              node->add_labels(1);
              node->set_name("v" + std::to_string(i));
              node->set_group_id("v");
              node->set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
              auto* sv = b.add_effects()->mutable_set_vector();
              sv->set_vkind(0);
              sv->set_uuid(bytes(uuid_of(i, 4)));
              for (size_t d = 0; d < kDim; ++d) sv->add_values(nd(rng));
            }
            return exec::ExecResult<void>();
          });
      if (!r) {
        std::fprintf(stderr, "vectors: %s\n", r.error().display().c_str());
        return 1;
      }
    }
    std::printf("\nstored %llu vectors of %zu dimensions in %.1f s\n",
                static_cast<unsigned long long>(n_vectors), kDim,
                std::chrono::duration<double>(Clock::now() - t0).count());
    types::ValueList q;
    for (size_t d = 0; d < kDim; ++d) q.emplace_back(static_cast<double>(nd(rng)));
    types::ValueMap p;
    p["q"] = types::Value(q);
    p["min"] = types::Value(-2.0);
    p["k"] = types::Value(int64_t{10});
    const char* window =
        "MATCH (n:Entity) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score WHERE "
        "score > $min RETURN n, score ORDER BY score DESC LIMIT $k";
    uint64_t got = 0;
    const Rate r = timed(
        20, [&](uint64_t) { got = must(engine.execute(window, p), "cosine window").rows.size(); });
    std::printf("%-40s %10s %12.1f %12s %10.1f  (%llu rows)\n", "cosine window, top 10", "kelvarin",
                r.per_sec, "", r.p50_us, static_cast<unsigned long long>(got));
  }

  // Full text: the engine's queryNodes over the names written above, FTS5 beside it.
  if (write_part_selected("fulltext queryNodes, one term")) {
    exec_sql(lite, "CREATE VIRTUAL TABLE fts USING fts5(uuid UNINDEXED, name)");
    exec_sql(lite, "INSERT INTO fts SELECT uuid, name FROM node");
    const char* ft =
        "CALL db.index.fulltext.queryNodes('node_name_and_summary', $t, {limit: 10}) YIELD node, "
        "score RETURN node.name, score";
    std::mt19937_64 rng(5);
    std::vector<std::string> terms;
    for (int i = 0; i < 200; ++i) terms.push_back("w" + std::to_string(rng() % next));
    // The same 200 queries on both engines, each round once more (for profiling).
    const uint64_t rounds = std::max<uint64_t>(1, env_or("QUERY_BENCH_FT_ROUNDS", 1));
    const uint64_t n_ft = terms.size() * rounds;
    uint64_t our_rows = 0;
    const double ours_cpu0 = thread_cpu_us();
    // The first query after the writes also reads what the engine keeps between queries.
    double ours_first_us = 0;
    const Rate ours = timed(n_ft, [&](uint64_t i) {
      types::ValueMap p;
      p["t"] = types::Value(terms[i % terms.size()]);
      const auto s = Clock::now();
      our_rows += must(engine.execute(ft, p), "fulltext").rows.size();
      if (i == 0) {
        ours_first_us = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
      }
    });
    const double ours_cpu = (thread_cpu_us() - ours_cpu0) / static_cast<double>(n_ft);
    std::printf("%-40s %10s %12.0f %12s %10.1f  (cpu %.1f us/query, first %.0f us, %llu rows)\n",
                "fulltext queryNodes, one term", "kelvarin", ours.per_sec, "", ours.p50_us,
                ours_cpu, ours_first_us, static_cast<unsigned long long>(our_rows));
    sqlite3_stmt* f = nullptr;
    sqlite3_prepare_v2(lite, "SELECT uuid FROM fts WHERE fts MATCH ?1 ORDER BY rank LIMIT 10", -1,
                       &f, nullptr);
    uint64_t their_rows = 0;
    const double theirs_cpu0 = thread_cpu_us();
    const Rate theirs = timed(n_ft, [&](uint64_t i) {
      sqlite3_bind_text(f, 1, terms[i % terms.size()].c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(f) == SQLITE_ROW) ++their_rows;
      sqlite3_reset(f);
    });
    const double theirs_cpu = (thread_cpu_us() - theirs_cpu0) / static_cast<double>(n_ft);
    std::printf("%-40s %10s %12.0f %12s %10.1f  (cpu %.1f us/query, %llu rows)\n", "",
                "sqlite fts5", theirs.per_sec, "", theirs.p50_us, theirs_cpu,
                static_cast<unsigned long long>(their_rows));
    // With QUERY_BENCH_FT_MIXED=n: n rounds of one durable single-row SET and then one of the
    // queries, timing the query: each commit moves the applied index, so every query reads again
    // what the engine keeps between queries. SQLite updates the row and queries FTS5 alike.
    if (const uint64_t mixed = env_or("QUERY_BENCH_FT_MIXED", 0); mixed > 0) {
      std::mt19937_64 pick(9);
      std::vector<std::string> targets;
      for (uint64_t i = 0; i < mixed; ++i) targets.push_back(text(uuid_of(pick() % next, 3)));
      auto timed_queries = [&](const std::function<void(uint64_t)>& write,
                               const std::function<void(uint64_t)>& query) {
        std::vector<double> lat;
        double cpu = 0;
        for (uint64_t i = 0; i < mixed; ++i) {
          write(i);
          const double c0 = thread_cpu_us();
          const auto s = Clock::now();
          query(i);
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
          cpu += thread_cpu_us() - c0;
        }
        std::sort(lat.begin(), lat.end());
        return std::pair{lat[lat.size() / 2], cpu / static_cast<double>(mixed)};
      };
      const auto [ours_p50, ours_cpu_us] = timed_queries(
          [&](uint64_t i) {
            types::ValueMap p;
            p["u"] = types::Value(targets[i]);
            p["s"] = types::Value(static_cast<int64_t>(i));
            must(engine.execute("MATCH (n {uuid: $u}) SET n.score = $s", p), "set");
          },
          [&](uint64_t i) {
            types::ValueMap p;
            p["t"] = types::Value(terms[i % terms.size()]);
            must(engine.execute(ft, p), "fulltext");
          });
      std::printf("%-40s %10s %12s %12s %10.1f  (cpu %.1f us/query)\n",
                  "fulltext after each single-row SET", "kelvarin", "", "", ours_p50, ours_cpu_us);
      const auto [theirs_p50, theirs_cpu_us] = timed_queries(
          [&](uint64_t i) {
            sqlite3_bind_text(upd, 1, targets[i].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(upd, 2, static_cast<int64_t>(i));
            check(sqlite3_step(upd) == SQLITE_DONE, "sqlite update");
            sqlite3_reset(upd);
          },
          [&](uint64_t i) {
            sqlite3_bind_text(f, 1, terms[i % terms.size()].c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(f) == SQLITE_ROW) {
            }
            sqlite3_reset(f);
          });
      std::printf("%-40s %10s %12s %12s %10.1f  (cpu %.1f us/query)\n", "", "sqlite fts5", "", "",
                  theirs_p50, theirs_cpu_us);
    }
    sqlite3_finalize(f);
  }

  sqlite3_finalize(ins);
  sqlite3_finalize(upd);
  sqlite3_close(lite);
  if (pg) PQfinish(pg);
  return 0;
}

}  // namespace

int main() {
  const bool default_malloc = env_or("QUERY_BENCH_DEFAULT_MALLOC", 0) != 0;
  if (!default_malloc) common::configure_allocator();
  std::printf(
      "allocator: %s (every engine in this process)\n",
      default_malloc
          ? "glibc defaults"
          : fmt::format("the node's setting, {} arenas", common::allocator_arenas()).c_str());
  const char* part = std::getenv("QUERY_BENCH_PART");
  const std::string which = part ? part : "";
  int rc = 0;
  if (which.empty() || which == "read") rc |= run_read_half();
  if (which.empty() || which == "write") rc |= run_write_half();
  return rc;
}

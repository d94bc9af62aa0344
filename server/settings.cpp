/*
 * Describes the configurable values of a node in one constant table, parses setting texts, and
 * resolves a key through its layers. The typed getters take the override text from the node map
 * or, failing that, from the cluster source, and hand it to the matching parser. The display path
 * uses the same two override lookups but then goes on to the environment and the table's default,
 * and returns unparsed text with the name of its layer. The table is never written and needs no
 * lock, while the node map is shared between threads under a reader-writer mutex.
 */
#include "server/settings.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/env.h"

namespace kelvarin::server {
namespace {

using VT = SettingValueType;
using SS = SettingScope;
using SC = SettingCategory;
using Opt = std::optional<uint64_t>;
// Fills the environment slot of an entry that has no variable but still gives bounds or variants
// after it, since the arguments are positional.
constexpr std::optional<std::string_view> kNoEnv;
// No bound on that side. This differs from 0, which is a real bound: llm.request_timeout_secs runs
// from 0 to 3600.
constexpr Opt kNone;

// Registry entries keep only a span over these arrays, so they need static storage; a
// shorter-lived array would leave the variants dangling.
constexpr std::array<std::string_view, 3> kConsistency{"leader", "linearizable", "stale_ok"};
// The first word is also the registry default of llm.structured_mode, so removing it would leave
// that setting with a default outside its own variants.
constexpr std::array<std::string_view, 3> kStructured{"default", "json_schema", "json_object"};
constexpr std::array<std::string_view, 3> kClueStyle{"questions", "evidence", "both"};

// Takes its arguments in the field order of SettingDef, with the optional ones last so that an
// entry can stop after its default. Views and the span are stored without copying any text, so
// whatever is passed must live as long as the table; string literals and the arrays above do.
constexpr SettingDef def(std::string_view key, SC cat, std::string_view desc, VT type, SS scope,
                         bool editable, std::string_view dflt,
                         std::optional<std::string_view> env = kNoEnv, Opt min = kNone,
                         Opt max = kNone, std::span<const std::string_view> variants = {}) {
  // The initializer is positional. If fields of SettingDef are reordered, two of the same type,
  // such as min and max, can swap here without a compile error.
  return SettingDef{key, cat, desc, type, scope, editable, dflt, env, min, max, variants};
}

// The order here is the order callers see, and a category need not be contiguous: Search entries
// stand in two groups. Keys must be unique, because find_setting stops at the first match.
// Defaults are text in the unit of their type, so 21600000000 as duration_us is 21600 seconds, or
// six hours. The bounds are descriptive data; the getters return a parsed override without
// comparing it to them. The array size is deduced from the list.
const std::array kRegistry{
    // Cluster
    def("resources.memory_limit_bytes", SC::Cluster,
        "Container memory limit the node sees (preferred source of the memory-budget ceiling).",
        VT::bytes, SS::node_local_startup, false, "", "MEM_LIMIT"),
    def("resources.memory_request_bytes", SC::Cluster, "Container memory request (informational).",
        VT::bytes, SS::node_local_startup, false, "", "MEM_REQUEST"),
    def("resources.cpu_limit_millis", SC::Cluster,
        "Container CPU limit in millicores (sizes the worker pool).", VT::count,
        SS::node_local_startup, false, "", "CPU_LIMIT"),
    def("resources.cpu_request_millis", SC::Cluster,
        "Container CPU request in millicores (fallback CPU budget).", VT::count,
        SS::node_local_startup, false, "", "CPU_REQUEST"),
    def("resources.memory_budget_bytes", SC::Cluster,
        "Explicit memory ceiling of the node; empty detects it.", VT::bytes, SS::node_local_startup,
        false, "", "KELVARIN_MEMORY_BUDGET_BYTES"),
    def("resources.memory_budget_fraction", SC::Cluster,
        "Share of the detected ceiling the node budgets for itself; empty means 0.6.", VT::string,
        SS::node_local_startup, false, "", "KELVARIN_MEMORY_BUDGET_FRACTION"),
    def("resources.cpu_budget_millis", SC::Cluster,
        "Explicit CPU budget in millicores; empty detects it.", VT::count, SS::node_local_startup,
        false, "", "KELVARIN_CPU_BUDGET_MILLIS"),
    def("cluster.data_dir", SC::Cluster, "The node's store directory (--data-dir).", VT::string,
        SS::node_local_startup, false, ""),
    def("cluster.listen", SC::Cluster, "gRPC listen address (--listen).", VT::addr,
        SS::node_local_startup, false, ""),
    def("cluster.node_id", SC::Cluster, "Raft node id; unset means a single node (--node-id).",
        VT::string, SS::node_local_startup, false, ""),
    def("cluster.owner_shards", SC::Cluster,
        "Owner shards placed at bootstrap; 0 means 1 (--owner-shards).", VT::count,
        SS::node_local_startup, false, "0"),
    def("cluster.meta_members", SC::Cluster,
        "Meta group membership; empty means static routing (--meta-members).", VT::string,
        SS::node_local_startup, false, ""),
    def("cluster.custodian_pubkey", SC::Cluster,
        "Custodian key of the capability gate; unset leaves the gate off.", VT::string,
        SS::node_local_startup, false, ""),
    def("cluster.auto_balance", SC::Cluster,
        "Whether the meta-leader autobalancer runs (--no-auto-balance).", VT::bool_,
        SS::node_local_startup, false, "true"),
    def("cluster.ui_listen", SC::Cluster, "Admin console listen address (--ui-listen).", VT::addr,
        SS::node_local_startup, false, "127.0.0.1:8080"),
    def("cluster.ui_enabled", SC::Cluster, "Whether the admin console is served (--no-ui).",
        VT::bool_, SS::node_local_startup, false, "true"),
    // Server
    def("server.load.report_interval_ms", SC::Server,
        "Period of each owner shard's load report to the meta autobalancer.", VT::duration_ms,
        SS::cluster_wide, true, "10000", kNoEnv, 500, 600000),
    def("server.balancer.interval_ms", SC::Server, "Autobalancer decision period (display only).",
        VT::duration_ms, SS::cluster_wide, false, "10000"),
    def("server.backpressure.max_inflight", SC::Server,
        "In-flight proposals per shard before backpressure.", VT::count, SS::cluster_wide, false,
        "1024"),
    def("server.backpressure.lag_threshold", SC::Server,
        "Applied-index lag at which a shard sheds load.", VT::count, SS::cluster_wide, false,
        "4096"),
    def("server.backpressure.retry_after_ms", SC::Server,
        "Retry-after hint returned on backpressure.", VT::duration_ms, SS::cluster_wide, false,
        "50"),
    def("server.search.stale_max_lag_ms", SC::Server,
        "Freshness budget of the search fan-out's stale reads.", VT::duration_ms, SS::compile_time,
        false, "500"),
    def("read.default_consistency", SC::Server, "Read consistency when a request names none.",
        VT::enum_, SS::compile_time, false, "leader", kNoEnv, kNone, kNone, kConsistency),
    def("llm.request_timeout_secs", SC::Server,
        "Per-request timeout of remote language-model calls; 0 means the start-up value.",
        VT::duration_secs, SS::cluster_wide, true, "0", "KELVARIN_LLM_TIMEOUT_SECS", 0, 3600),
    def("llm.structured_mode", SC::Server,
        "How structured language-model calls constrain output; default means the start-up value.",
        VT::enum_, SS::cluster_wide, true, "default", "KELVARIN_LLM_STRUCTURED_MODE", kNone, kNone,
        kStructured),
    def("debug_log.enabled", SC::Server, "Capture debug events into the node's debug log.",
        VT::bool_, SS::cluster_wide, true, "false"),
    def("debug_log.max_events", SC::Server, "Most debug events kept per node.", VT::count,
        SS::cluster_wide, true, "100000", kNoEnv, 100, 10000000),
    def("debug_log.retention_secs", SC::Server,
        "Oldest debug event kept per node; 0 means no age bound.", VT::duration_secs,
        SS::cluster_wide, true, "86400", kNoEnv, 0, 31536000),
    def("split.quiesce.poll_ms", SC::Server, "Poll interval of the shard-split quiesce barrier.",
        VT::duration_ms, SS::node_local_startup, false, "20", "KELVARIN_SPLIT_QUIESCE_POLL_MS"),
    def("split.quiesce.confirm", SC::Server,
        "Consecutive confirming polls before quiescence is declared.", VT::count,
        SS::node_local_startup, false, "5", "KELVARIN_SPLIT_QUIESCE_CONFIRM"),
    def("split.quiesce.max_ms", SC::Server, "Longest wait for the shard-split quiesce barrier.",
        VT::duration_ms, SS::node_local_startup, false, "30000", "KELVARIN_SPLIT_QUIESCE_MAX_MS"),
    // Raft
    def("raft.election.min_ms", SC::Raft, "Lower bound of the randomized election timeout.",
        VT::duration_ms, SS::compile_time, false, "1000"),
    def("raft.election.max_ms", SC::Raft, "Upper bound of the randomized election timeout.",
        VT::duration_ms, SS::compile_time, false, "2000"),
    def("raft.heartbeat_ms", SC::Raft, "Leader heartbeat interval.", VT::duration_ms,
        SS::compile_time, false, "50"),
    def("raft.snapshot_chunk_bytes", SC::Raft, "Snapshot streaming chunk size.", VT::bytes,
        SS::compile_time, false, "65536"),
    // Storage
    def("storage.data_sync_interval_ms", SC::Storage,
        "Data-store fsync period (fixed when the store opens).", VT::duration_ms,
        SS::node_local_startup, false, "200"),
    def("storage.snapshot_batch", SC::Storage, "Rows per batch when spooling a shard snapshot.",
        VT::count, SS::compile_time, false, "10000"),
    // Index
    def("index.hnsw.m", SC::Index, "HNSW out-degree M.", VT::count, SS::compile_time, false, "16"),
    def("index.hnsw.m_max0", SC::Index, "HNSW ground-layer maximum degree.", VT::count,
        SS::compile_time, false, "32"),
    def("index.hnsw.ef_construction", SC::Index, "HNSW build-time candidate list width.", VT::count,
        SS::compile_time, false, "200"),
    def("index.hnsw.tombstone_rebuild_ratio", SC::Index,
        "Tombstone fraction that triggers an HNSW rebuild.", VT::ratio, SS::compile_time, false,
        "0.2"),
    // Search
    def("search.bm25_cache_ttl_ms", SC::Search, "Lifetime of the global BM25 IDF cache.",
        VT::duration_ms, SS::compile_time, false, "1000"),
    def("search.default_alpha", SC::Search, "Default dense/sparse fusion weight.", VT::ratio,
        SS::compile_time, false, "0.7"),
    def("search.default_top_k", SC::Search, "Default retrieval result count.", VT::count,
        SS::compile_time, false, "16"),
    def("search.max_hops", SC::Search, "Default graph-expansion hop budget.", VT::count,
        SS::compile_time, false, "6"),
    def("search.pas_default_injections", SC::Search, "Predictive-activation injections per query.",
        VT::count, SS::compile_time, false, "8"),
    def("search.pas_max_injections", SC::Search, "Ceiling on predictive-activation injections.",
        VT::count, SS::compile_time, false, "20"),
    // Authz
    def("authz.possession.challenge_ttl_us", SC::Authz,
        "Lifetime of a possession-proof challenge nonce.", VT::duration_us, SS::cluster_wide, true,
        "60000000", kNoEnv, 1000000, 3600000000),
    def("memory.grant_ttl_secs", SC::Authz, "Lifetime of a possession-minted content grant.",
        VT::duration_secs, SS::cluster_wide, true, "2592000", kNoEnv, 3600, 31536000),
    def("authz.possession.rate_capacity", SC::Authz,
        "Per-identity possession-attempt rate capacity.", VT::count, SS::cluster_wide, false, "60"),
    def("authz.possession.entropy_floor_bytes", SC::Authz,
        "Minimum body size for a shared content subject.", VT::bytes, SS::compile_time, false,
        "4096"),
    def("authz.ucan.clock_skew_ms", SC::Authz,
        "Tolerated clock skew of capability validity windows.", VT::duration_ms, SS::compile_time,
        false, "60000"),
    // Search: retrieval tuning
    def("retrieval.clue.enabled", SC::Search, "Master switch of clue expansion.", VT::bool_,
        SS::cluster_wide, true, "true"),
    def("retrieval.clue.intents", SC::Search,
        "Router intents that enable clue expansion (a comma list, or all).", VT::string,
        SS::cluster_wide, true, "community,generation"),
    def("retrieval.clue.max_clues", SC::Search, "Clues generated per request.", VT::count,
        SS::cluster_wide, true, "3", kNoEnv, 1, 5),
    def("retrieval.clue.style", SC::Search, "Clue shape asked of the generator.", VT::enum_,
        SS::cluster_wide, true, "both", kNoEnv, kNone, kNone, kClueStyle),
    def("retrieval.clue.conditioning_budget_tokens", SC::Search,
        "Token budget of the memory digest that conditions clues.", VT::count, SS::cluster_wide,
        true, "1536", kNoEnv, 256, 8192),
    def("retrieval.clue.cache_ttl_s", SC::Search,
        "Lifetime of the node-local clue cache; 0 disables it.", VT::duration_secs,
        SS::cluster_wide, true, "300", kNoEnv, 0, 3600),
    def("retrieval.ppr.enabled", SC::Search, "Master switch of the personalized-PageRank leg.",
        VT::bool_, SS::cluster_wide, true, "true"),
    def("retrieval.ppr.damping", SC::Search, "PageRank damping factor.", VT::ratio,
        SS::cluster_wide, true, "0.85"),
    def("retrieval.ppr.max_iters", SC::Search, "Power-iteration cap per PageRank run.", VT::count,
        SS::cluster_wide, true, "50", kNoEnv, 5, 200),
    def("retrieval.ppr.tolerance", SC::Search, "L1 convergence tolerance.", VT::ratio,
        SS::cluster_wide, true, "0.000001"),
    def("retrieval.ppr.node_cap", SC::Search, "Working-subgraph node cap.", VT::count,
        SS::cluster_wide, true, "20000", kNoEnv, 100, 1000000),
    def("retrieval.ppr.seed_top_k", SC::Search, "Personalization seeds when none are given.",
        VT::count, SS::cluster_wide, true, "16", kNoEnv, 1, 128),
    def("retrieval.ppr.hebbian_edge_alpha", SC::Search,
        "Hebbian edge-weight scaling in transition weights.", VT::ratio, SS::cluster_wide, true,
        "1"),
    // Memory/Dream
    def("dream.default_budget", SC::MemoryDream,
        "Dream token budget of a group with no explicit policy; 0 means only funded groups dream.",
        VT::count, SS::cluster_wide, true, "500000"),
    def("dream.retry.max_attempts", SC::MemoryDream,
        "Attempts of a failing dream job before it is parked.", VT::count, SS::cluster_wide, false,
        "5"),
    def("dream.retry.base_backoff_us", SC::MemoryDream,
        "Base retry backoff of dream jobs (doubles per attempt).", VT::duration_us,
        SS::cluster_wide, false, "1000000"),
    def("dream.retry.max_backoff_us", SC::MemoryDream, "Largest single dream retry backoff.",
        VT::duration_us, SS::cluster_wide, false, "60000000"),
    def("dream.lease_ttl_us", SC::MemoryDream, "Lease lifetime of a claimed dream job.",
        VT::duration_us, SS::cluster_wide, false, "30000000"),
    def("dream.scheduler.min_episodes", SC::MemoryDream,
        "Episodes a group needs before consolidation.", VT::count, SS::cluster_wide, false, "20"),
    def("dream.scheduler.orphan_ratio_threshold", SC::MemoryDream,
        "Orphan-node ratio that triggers consolidation.", VT::ratio, SS::cluster_wide, false,
        "0.5"),
    def("dream.scheduler.consolidation_window_us", SC::MemoryDream,
        "Look-back window of a consolidation pass.", VT::duration_us, SS::cluster_wide, false,
        "21600000000"),
    // Memory/Enrich
    def("enrich.retry.max_attempts", SC::MemoryEnrich, "Attempts of a failing enrichment job.",
        VT::count, SS::cluster_wide, false, "5"),
    def("enrich.retry.base_backoff_us", SC::MemoryEnrich, "Base retry backoff of enrichment jobs.",
        VT::duration_us, SS::cluster_wide, false, "1000000"),
    def("enrich.retry.max_backoff_us", SC::MemoryEnrich, "Largest enrichment retry backoff.",
        VT::duration_us, SS::cluster_wide, false, "60000000"),
    def("enrich.lease_ttl_us", SC::MemoryEnrich, "Lease lifetime of a claimed enrichment job.",
        VT::duration_us, SS::cluster_wide, false, "30000000"),
    def("enrich.association_cap", SC::MemoryEnrich,
        "Associations self-organization takes per entity.", VT::count, SS::cluster_wide, false,
        "10"),
    def("enrich.propagation_max_hops", SC::MemoryEnrich, "Hops temporal invalidation propagates.",
        VT::count, SS::cluster_wide, false, "2"),
    // Memory/Adaptive
    def("adaptive.attention_half_life_us", SC::MemoryAdaptive,
        "Half-life of an item's attention weight.", VT::duration_us, SS::cluster_wide, false,
        "300000000"),
    def("adaptive.session_attention_capacity", SC::MemoryAdaptive,
        "Working-memory attention cut and session cache size.", VT::count, SS::cluster_wide, false,
        "64"),
    def("adaptive.drift_sweep_interval_secs", SC::MemoryAdaptive,
        "Period of the trigger drift sweep.", VT::duration_secs, SS::cluster_wide, false, "30"),
    def("adaptive.fusion_lr", SC::MemoryAdaptive, "Learned-fusion learning rate.", VT::ratio,
        SS::cluster_wide, false, "0.08"),
    def("adaptive.trigger_threshold", SC::MemoryAdaptive,
        "Default semantic-trigger firing threshold.", VT::ratio, SS::cluster_wide, false, "0.8"),
    // Memory/Inference
    def("infer.default_model", SC::MemoryInference, "Default model id of a new inference profile.",
        VT::string, SS::cluster_wide, false, "claude-opus-4-8"),
    def("infer.default_max_tokens", SC::MemoryInference, "Default maximum output tokens of a call.",
        VT::count, SS::cluster_wide, false, "4096"),
    def("infer.http_timeout_secs", SC::MemoryInference,
        "HTTP timeout of a language-model back-end call.", VT::duration_secs, SS::cluster_wide,
        false, "120"),
    // Graph
    def("graph.dedup_ttl_us", SC::Graph, "Retention of a request-id deduplication entry.",
        VT::duration_us, SS::compile_time, false, "86400000000"),
    def("graph.hebbian_ltp_threshold", SC::Graph,
        "Co-activation count that potentiates a Hebbian edge.", VT::count, SS::compile_time, false,
        "5"),
    def("graph.tree_depth_cap", SC::Graph, "Maximum depth of an ordered tree memory.", VT::count,
        SS::compile_time, false, "20"),
};

// Takes ASCII digits only, whatever the locale. Empty text is refused, which is also what rejects
// a lone sign once the integer parsers have stripped it.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Unicode white space at both ends (ASCII and the common multi-byte spaces).
std::string_view trim_unicode(std::string_view s) {
  // Gives the byte length of the white-space character at the start of t, or 0 if there is none.
  // Both loops below rely on it, so a new kind of space has to be added only here.
  auto ws_len_at_start = [](std::string_view t) -> size_t {
    // Ends the front loop when the whole text was white space, and keeps t[0] below in range.
    if (t.empty()) return 0;
    // Where plain char is signed, bytes from 0x80 up are negative, and a comparison such as c ==
    // 0xE2 would never hold without this cast.
    const auto c = static_cast<unsigned char>(t[0]);
    // The range covers tab, line feed, vertical tab, form feed and carriage return.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0 in UTF-8, the two-byte spaces.
    if (t.size() >= 2 && c == 0xC2 &&
        (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) {
      return 2;
    }
    if (t.size() >= 3) {
      const auto c1 = static_cast<unsigned char>(t[1]);
      const auto c2 = static_cast<unsigned char>(t[2]);
      if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
      if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
        // The test above sets no lower limit for c2, so a byte below 0x80 gets here too. It cannot
        // continue a UTF-8 character, hence the 0.
        return c2 >= 0x80 ? 3 : 0;  // U+2000..200A, 2028/9, 202F
      }
      if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
      if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    }
    return 0;
  };
  while (size_t n = ws_len_at_start(s)) s.remove_prefix(n);
  // At the end: try each possible sequence length.
  for (bool again = true; again && !s.empty();) {
    // A pass strips at most one character. When no length matches, the flag stays false and the
    // loop ends.
    again = false;
    // Trying one byte first cannot split a longer space: the last byte of a multi-byte character
    // is 0x80 or above and matches no ASCII space.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The space has to fill all n bytes, not merely begin the tail. For "a x" the two-byte tail
      // is a blank and an x, the length found is 1 rather than 2, and nothing is stripped.
      if (ws_len_at_start(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  // Still a view into the caller's text, so it must not outlive that text.
  return s;
}

// Folds case one byte at a time, which suits the fixed ASCII words it is used for; it does no
// Unicode case folding. The casts are needed because tolower is undefined for negative values
// other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// With no default label, a compiler that checks switches over enums can report a new enumerator
// that has no token yet.
std::string_view token(SettingValueType t) {
  switch (t) {
    case VT::duration_ms:
      return "duration_ms";
    case VT::duration_us:
      return "duration_us";
    case VT::duration_secs:
      return "duration_secs";
    case VT::count:
      return "count";
    case VT::ratio:
      return "ratio";
    // The enumerator carries an underscore because bool is a keyword; the token does not. The same
    // holds for enum_ below.
    case VT::bool_:
      return "bool";
    case VT::enum_:
      return "enum";
    case VT::bytes:
      return "bytes";
    case VT::string:
      return "string";
    case VT::addr:
      return "addr";
  }
  // Reached only by a value that is no declared enumerator. Without it the function would run off
  // its end, which is undefined behaviour.
  return "string";
}

// Only the three durations and bytes carry a unit. Because of the default label, a new value type
// silently shows no unit until it gets a case here.
std::string_view unit(SettingValueType t) {
  switch (t) {
    case VT::duration_ms:
      return "ms";
    case VT::duration_us:
      return "us";
    case VT::duration_secs:
      return "s";
    case VT::bytes:
      return "bytes";
    default:
      return "";
  }
}

std::string_view token(SettingScope s) {
  switch (s) {
    case SS::cluster_wide:
      return "cluster_wide";
    case SS::node_local_runtime:
      return "node_local_runtime";
    case SS::node_local_startup:
      return "node_local_startup";
    case SS::compile_time:
      return "compile_time";
  }
  // As in the value-type overload, this serves only values outside the enumerators.
  return "compile_time";
}

// The labels are found by position, so they must follow the declaration order of SettingCategory.
// An enumerator inserted in the middle would shift the label of each one after it unless the list
// changes with it.
std::string_view label(SettingCategory c) {
  static constexpr std::array<std::string_view, 12> kLabels{
      "Cluster",          "Server", "Raft",         "Storage",       "Index",
      "Search",           "Authz",  "Memory/Dream", "Memory/Enrich", "Memory/Adaptive",
      "Memory/Inference", "Graph"};
  // Needs a declared enumerator: Graph, the last one, has ordinal 11, which is the last index of
  // the twelve labels.
  return kLabels[static_cast<size_t>(c)];
}

// The span refers to the static table itself, so callers can keep it, and the views inside its
// entries, without copying.
std::span<const SettingDef> settings_registry() { return kRegistry; }

// Scans the table from the front and compares whole keys byte for byte, so case matters. The
// pointer leads into the static table: the caller does not own it and has to test it for null
// before use.
const SettingDef* find_setting(std::string_view key) {
  for (const SettingDef& d : kRegistry) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

// The number is the position of the enumerator, so reordering SettingCategory changes the sort
// order as well as the labels. For example, graph.tree_depth_cap gives 11 and
// retrieval.ppr.damping gives 5.
std::optional<size_t> category_ordinal(std::string_view key) {
  const SettingDef* d = find_setting(key);
  if (d == nullptr) return std::nullopt;
  return static_cast<size_t>(d->category);
}

// Does not trim, unlike the floating-point and boolean parsers: " 42" and "42 " both give none.
std::optional<uint64_t> parse_setting_u64(std::string_view text) {
  // Only one plus is dropped: "+42" becomes "42", while "++42" keeps a plus and fails the digit
  // check. A minus fails there too, so "-1" is refused and cannot wrap to a huge value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!is_digits(text)) return std::nullopt;
  // The syntax is settled by now, but the digits may still exceed 64 bits, as 18446744073709551616
  // does by one, so the result has to be checked.
  auto v = common::env::parse_u64(text);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<int64_t> parse_setting_i64(std::string_view text) {
  // A second view without the sign, used for the digit check alone. "--42" leaves "-42" here and
  // is refused.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!is_digits(digits)) return std::nullopt;
  // The full text goes in, sign included, because the sign decides the range: -9223372036854775808
  // fits, while the same digits without the minus are one too many for int64_t.
  auto v = common::env::parse_i64(text);
  if (!v) return std::nullopt;
  return *v;
}

// Checks the grammar by hand and leaves only the conversion to strtod, which by itself would
// accept hexadecimal such as 0x10 and would stop at trailing text without an error.
std::optional<double> parse_setting_f64(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // t keeps the sign for the conversion at the end, while body drops it for the grammar check.
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // The words have to be handled before the digit scan, which would refuse them for having no
  // digits.
  if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) {
    // body matched a non-empty word, so t has at least one character and front() is valid.
    const bool neg = t.front() == '-';
    if (iequals(body, "nan")) return neg ? -std::nan("") : std::nan("");
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  // digits [ "." digits ] | "." digits, then an optional exponent; no hex, no blanks.
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // One side of the point may be empty, but not both: "5." counts 1 and 0, ".5" counts 0 and 1,
  // while "." and empty text count 0 and 0 and are refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused; strtod would read the
    // 1 and ignore the rest.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over is not part of a number. "0x10" stops at the x with i = 1 of 4, and "1 2"
  // stops at the blank.
  if (i != body.size()) return std::nullopt;
  // strtod reads up to a null character, which a string_view does not guarantee, hence the copy.
  const std::string copy(t);
  // No end pointer is needed, as the whole text has passed the grammar. A well-formed number too
  // large for a double, such as 1e999, comes back as infinity and not as none.
  return std::strtod(copy.c_str(), nullptr);
}

// Words match in any case after trimming. Other common spellings such as "yes" or "on" give none,
// and so does empty text; they are not read as false.
std::optional<bool> parse_setting_bool(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (iequals(t, "true") || t == "1") return true;
  if (iequals(t, "false") || t == "0") return false;
  return std::nullopt;
}

// make_shared constructs the object from outside the class, so the constructor has to stay public.
std::shared_ptr<Resolver> Resolver::create(std::shared_ptr<const ClusterSettingsSource> meta) {
  return std::make_shared<Resolver>(std::move(meta));
}

std::optional<std::string> Resolver::node_override(std::string_view key) const {
  // Shared, so lookups can run side by side while writers are kept out. The value is copied into
  // the result before the lock is released, so a later set_node or clear_node cannot touch what
  // the caller holds.
  std::shared_lock lock(mu_);
  // The map's std::less<> comparator allows a search by string_view without building a string.
  auto it = node_.find(key);
  if (it == node_.end()) return std::nullopt;
  return it->second;
}

// Asks the source again on each call and caches nothing, so a changed row takes effect at the next
// lookup, at the price of one read each time. No lock is taken, since meta_ is set in the
// constructor and not reassigned.
std::optional<std::string> Resolver::cluster_override(std::string_view key) const {
  if (!meta_) return std::nullopt;
  std::optional<std::map<std::string, std::string>> row = meta_->read_settings();
  if (!row) return std::nullopt;
  // The row uses the default comparator, which only takes a std::string key, hence the temporary.
  auto it = row->find(std::string(key));
  if (it == row->end()) return std::nullopt;
  return it->second;
}

// The source is read only when the node has no override, and by then the node lock has been
// released, so a slow read does not hold up set_node. An override with empty text still counts as
// present and ends the search.
std::optional<std::string> Resolver::layered(std::string_view key) const {
  if (auto v = node_override(key)) return v;
  return cluster_override(key);
}

// The key is not checked against the registry: a misspelt one gives def, just like a setting
// without overrides.
uint64_t Resolver::get_u64(std::string_view key, uint64_t def) const {
  auto text = layered(key);
  if (!text) return def;
  return parse_setting_u64(*text).value_or(def);
}

// The caller's choice of getter picks the parser, not the value_type in the registry. An override
// of "-42" is read here, while get_u64 would give def for it.
int64_t Resolver::get_i64(std::string_view key, int64_t def) const {
  auto text = layered(key);
  if (!text) return def;
  return parse_setting_i64(*text).value_or(def);
}

// def replaces only text that does not parse. An override of "inf" or "nan" does parse and is
// returned, so a caller that needs a finite number has to test for it.
double Resolver::get_f64(std::string_view key, double def) const {
  auto text = layered(key);
  if (!text) return def;
  return parse_setting_f64(*text).value_or(def);
}

// Unreadable text is not taken as false: an override of "yes" gives def, which may be true.
bool Resolver::get_bool(std::string_view key, bool def) const {
  auto text = layered(key);
  if (!text) return def;
  return parse_setting_bool(*text).value_or(def);
}

// Stores the text as given, replacing an earlier override, without checking the key or the value;
// that is up to the caller. The override lives in this object's memory and ends with it.
void Resolver::set_node(std::string_view key, std::string value) {
  std::unique_lock lock(mu_);
  node_.insert_or_assign(std::string(key), std::move(value));
}

// Uncovers the cluster override or the caller's default for the next lookup. A key without a node
// override is left alone and is no error.
void Resolver::clear_node(std::string_view key) {
  std::unique_lock lock(mu_);
  // Erasing directly by string_view needs C++23, so the entry is found first and erased through
  // its iterator; one exclusive lock covers both steps.
  auto it = node_.find(key);
  if (it != node_.end()) node_.erase(it);
}

// Asks the layers one by one instead of calling layered, because it has to name the layer that
// answered. Nothing is parsed, so an override of "x" on a numeric setting is shown as "x" although
// the getters would give their default. The source name is a view of a literal and stays valid.
std::pair<std::string, std::string_view> Resolver::resolve_display(const SettingDef& entry) const {
  if (auto v = node_override(entry.key)) return {std::move(*v), "node_override"};
  if (auto v = cluster_override(entry.key)) return {std::move(*v), "cluster_override"};
  if (entry.env_var) {
    std::optional<std::string> v = common::env::text(*entry.env_var);
    // A variable set to empty text counts as unset, whereas an empty override is returned as it is
    // by the lines above.
    if (v && !v->empty()) return {std::move(*v), "env"};
  }
  // May be empty text, for settings that are detected or unset.
  return {std::string(entry.default_value), "default"};
}

}  // namespace kelvarin::server

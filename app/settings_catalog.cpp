/*
 * Keeps a fixed, read-only table of a node's settings and answers questions about it: list the
 * entries, look one up by key, put a kind or a label into words, and work out a start-up value
 * from the environment. The functions only read the table and keep no state of their own, so they
 * can be called in any order. A caller takes an entry from settings() or find() and hands it to
 * resolve(), or hands its kind to type_text(). Kinds describe values to a reader: resolve() asks
 * only whether the kind is a flag and checks neither bounds nor enum values.
 */
#include "app/settings_catalog.h"

#include <fmt/core.h>

#include <array>

#include "common/env.h"

namespace kelvarin::app::catalog {
namespace {

using T = Kind::Tag;
using M = Mutability;

// Kind::values is a span that owns nothing, so these lists need static storage, which namespace
// scope gives them. Their order is the order type_text() prints. The default in the matching table
// entry is a separate string that nothing ties to the list, so a renamed value has to be changed
// in both places.
constexpr std::array<std::string_view, 3> kTlsModes{"off", "auto", "manual"};
constexpr std::array<std::string_view, 2> kStructuredModes{"json_schema", "json_object"};
constexpr std::array<std::string_view, 2> kSchedules{"stream", "batch"};

// Shared kinds for the table, with fields in the order tag, min, max, values. The enum kinds are
// built inside their entries instead, because each one needs its own list.
constexpr Kind kText{T::Text, {}, {}, {}};
constexpr Kind kAddr{T::SocketAddr, {}, {}, {}};
// Used where 0 is a legal value with a meaning of its own, such as no limit for
// enrich.group_lane_cap or no threshold trigger for enrich.flush_trigger_episodes.
constexpr Kind kUnsigned{T::UnsignedInt, {}, {}, {}};
// The lower bound is inclusive and there is no upper one, so type_text() gives "unsigned integer
// >= 1". The bound is documentation here: resolve() does not apply it.
constexpr Kind kAtLeastOne{T::UnsignedInt, 1, {}, {}};
constexpr Kind kBool{T::Bool, {}, {}, {}};
// Differs from kBool in how the variable is read: a flag is on as soon as its variable is set,
// whatever the text, while a boolean's text is passed on as the value.
constexpr Kind kFlag{T::Flag, {}, {}, {}};
// The unit lives in the kind and the default is a bare number, so the two must agree: "120" under
// kSecs is two minutes, while "300000" under kMillis is five. Extra limits, such as the 5 s floor
// of llm.timeout_secs, appear only in the entry's doc text.
constexpr Kind kSecs{T::DurationSecs, {}, {}, {}};
constexpr Kind kMillis{T::DurationMillis, {}, {}, {}};

// Marks a missing environment variable or a missing serve option. It is a disengaged optional, not
// an empty name, and resolve() relies on that difference to skip the lookup.
constexpr std::optional<std::string_view> kNone;

// Entries are positional: kind, key, doc, default, variable, serve option, mutability. The
// variable and the option have the same type, as do key, doc and default, so swapped values still
// compile. An empty default is a real value, meaning unset or empty as the doc explains, whereas
// kNone means there is no such variable or option. The option is stored by name only: for
// cluster.ui_enabled and cluster.auto_balance it is the negative form, which turns the "true"
// default off. The array length is deduced, so a new entry needs no count changed.
const std::array kSettings{
    Setting{kText, "cluster.data_dir",
            "On-disk store directory for this node. Required; fixed for the process lifetime.", "",
            kNone, "--data-dir", M::StartupOnly},
    Setting{kAddr, "cluster.listen",
            "Address the gRPC service binds. Required. Changing it means a restart.", "", kNone,
            "--listen", M::StartupOnly},
    Setting{kText, "cluster.node_id",
            "This node's raft node id. Unset runs the single-node path; in a StatefulSet it comes "
            "from the pod-index label. Must appear in cluster.peers.",
            "", "KELVARIN_NODE_ID", "--node-id", M::StartupOnly},
    Setting{kText, "cluster.peers",
            "Cluster membership as id=addr,id=addr,... . Empty runs single-node. A non-empty value "
            "takes the real cluster path (not the self-hosted single-node default).",
            "", "KELVARIN_PEERS", "--peers", M::StartupOnly},
    Setting{kText, "cluster.meta_members",
            "Meta group (group 0) membership as id,id,... . Empty with peers set defaults to the "
            "full peer set (a peered cluster always wants a meta group over its members).",
            "", "KELVARIN_META_MEMBERS", "--meta-members", M::StartupOnly},
    Setting{kUnsigned, "cluster.owner_shards",
            "Number of owner shards to place at bootstrap. 0 is treated as 1.", "0", kNone,
            "--owner-shards", M::StartupOnly},
    Setting{kText, "cluster.custodian_pubkey",
            "Ed25519 anchor (hex/base64) for the UCAN proof-of-access gate. Unset leaves the gate "
            "OFF. This is a public key, not a secret.",
            "", kNone, "--custodian-pubkey", M::StartupOnly},
    Setting{kAddr, "cluster.ui_listen",
            "Address the console port binds; in this build it serves the Prometheus page at "
            "/metrics only. --no-ui binds no console port.",
            "127.0.0.1:8080", kNone, "--ui-listen", M::StartupOnly},
    Setting{kBool, "cluster.ui_enabled",
            "Whether the console port (the /metrics page in this build) is served. --no-ui sets "
            "this false.",
            "true", kNone,
            "--no-ui", M::StartupOnly},
    Setting{kBool, "cluster.auto_balance",
            "Whether the meta-leader autobalancer places and splits shards automatically. "
            "--no-auto-balance opts out (guardrails stay).",
            "true", kNone, "--no-auto-balance", M::StartupOnly},
    Setting{Kind{T::Enum, {}, {}, kTlsModes}, "cluster.tls_mode",
            "Inter-node transport security. 'off' is plaintext; 'auto' mints its own certs "
            "(--tls-accept-first / --tls-san); 'manual' takes --tls-cert/--tls-key/--tls-ca.",
            "off", kNone, "--tls", M::StartupOnly},
    Setting{kAtLeastOne, "llm.max_inflight",
            "Ceiling on concurrent in-flight requests PER LLM endpoint (the AIMD rate governor's "
            "cap; the governor is keyed by the provider's base-URL host, so each distinct "
            "endpoint gets its own budget). Read once when that endpoint's governor is first "
            "created.",
            "6", "KELVARIN_LLM_MAX_INFLIGHT", kNone, M::StartupOnly},
    Setting{kSecs, "llm.timeout_secs",
            "Boot default for the per-request timeout on a remote LLM call "
            "(chat/structured/embed). Values below 5s are raised to 5s. The live value is the "
            "cluster setting llm.request_timeout_secs, changeable through the settings API; this "
            "env only sets the boot default.",
            "120", "KELVARIN_LLM_TIMEOUT_SECS", kNone, M::Runtime},
    Setting{Kind{T::Enum, {}, {}, kStructuredModes}, "llm.structured_mode",
            "Boot default for how structured (JSON) LLM calls constrain output. 'json_schema' "
            "sends the schema as a decoding constraint; 'json_object' asks only for valid JSON "
            "and carries the schema in the prompt (needed for gateways whose schema-constrained "
            "decoding returns empty results). Live value is the cluster setting "
            "llm.structured_mode.",
            "json_schema", "KELVARIN_LLM_STRUCTURED_MODE", kNone, M::Runtime},
    Setting{kText, "llm.chatgpt_reasoning_effort",
            "Reasoning effort passed to the OpenAI Responses API on STRUCTURED calls only "
            "(typical values: minimal | low | medium | high). Unset preserves the model default. "
            "Plain chat/judge calls are unaffected.",
            "", "KELVARIN_CHATGPT_REASONING_EFFORT", kNone, M::StartupOnly},
    Setting{kAtLeastOne, "enrich.lanes",
            "Per-session parallel enrichment lanes in the blocking drainer. 1 restores a fully "
            "sequential sweep.",
            "32", "KELVARIN_ENRICH_LANES", kNone, M::StartupOnly},
    Setting{kUnsigned, "enrich.group_lane_cap",
            "Per-group lane admission cap. 0 is unlimited. A low cap keeps many concurrent "
            "sessions of one group from thrashing the optimistic-resolve fallback.",
            "0", "KELVARIN_ENRICH_GROUP_LANE_CAP", kNone, M::StartupOnly},
    Setting{kText, "enrich.group_prefix",
            "Restrict enrichment to groups matching this prefix (node-local scheduling only). An "
            "operator valve to freeze an abandoned backlog without touching replicated state. "
            "Empty enriches all groups.",
            "", "KELVARIN_ENRICH_GROUP_PREFIX", kNone, M::StartupOnly},
    Setting{kText, "enrich.priority_prefix",
            "Lanes whose group matches this prefix head every pass (latency priority, not "
            "admission — every runnable lane still advances). Empty applies no priority.",
            "", "KELVARIN_ENRICH_PRIORITY_PREFIX", kNone, M::StartupOnly},
    Setting{kUnsigned, "enrich.propagation_hops",
            "Max hops the temporal Type-II dependency (invalidation) sweep propagates. 0 disables "
            "the per-neighbor invalidator judge calls (the fast setting for benchmark runs that "
            "measure ingest without invalidation).",
            "2", "KELVARIN_ENRICH_PROPAGATION_HOPS", kNone, M::StartupOnly},
    Setting{Kind{T::Enum, {}, {}, kSchedules}, "enrich.schedule",
            "WHEN enrichment runs. 'stream' advances each episode as soon as it is runnable "
            "(lowest latency; the default). 'batch' DEFERS and then flushes a whole group's "
            "backlog as one unit, pooling every LLM stage across the group's sessions — far "
            "fewer, far wider calls, at the cost of enriched data lagging raw ingest until a "
            "trigger fires (a session close, the group's backlog threshold, or a freshness "
            "deadline). Raw episodes are readable immediately either way.",
            "stream", "KELVARIN_ENRICH_SCHEDULE", kNone, M::StartupOnly},
    Setting{kAtLeastOne, "enrich.batch_size",
            "Max distinct-session episodes of ONE group packed into a single cross-episode "
            "EXTRACTION call under enrich.schedule=stream. A call never mixes two groups "
            "(tenants). 1 disables batching (the per-episode legacy path).",
            "16", "KELVARIN_ENRICH_BATCH_SIZE", kNone, M::StartupOnly},
    Setting{kFlag, "enrich.batch_disable",
            "Set to opt out of cross-episode extraction batching entirely (equivalent to "
            "enrich.batch_size=1). Unset (default) keeps batching on.",
            "false", "KELVARIN_ENRICH_BATCH_DISABLE", kNone, M::StartupOnly},
    Setting{kAtLeastOne, "enrich.flush_batch_size",
            "Max episodes packed into a single LLM call during a group flush "
            "(enrich.schedule=batch). Wider than enrich.batch_size because a flush is "
            "latency-tolerant by construction. Defaults to enrich.batch_size when that is larger.",
            "32", "KELVARIN_ENRICH_FLUSH_BATCH_SIZE", kNone, M::StartupOnly},
    Setting{kUnsigned, "enrich.flush_trigger_episodes",
            "Flush a deferred group once its pending backlog reaches this many episodes "
            "(enrich.schedule=batch). 0 disables the threshold trigger, leaving session close and "
            "the freshness deadline.",
            "64", "KELVARIN_ENRICH_FLUSH_TRIGGER_EPISODES", kNone, M::StartupOnly},
    Setting{kMillis, "enrich.flush_max_age_ms",
            "The freshness ceiling for a session that announced no deadline of its own via "
            "CreateSession.enrich_max_age_ms (enrich.schedule=batch): how long a deferred episode "
            "may wait on this leader before its group must flush. 0 disables the age trigger for "
            "those sessions, which then flush only on session close or the backlog threshold.",
            "300000", "KELVARIN_ENRICH_FLUSH_MAX_AGE_MS", kNone, M::StartupOnly},
    Setting{kBool, "enrich.folded_lease",
            "UNSAFE — DO NOT ENABLE. Emits enrichment fact edges whose endpoints may be "
            "uncommitted (an endpoint-ordering violation that bricked a cluster and silently "
            "drops edges). Default off; enabling prints a loud boot warning.",
            "false", "KELVARIN_ENRICH_FOLDED_LEASE", kNone, M::StartupOnly},
    Setting{kFlag, "dream.consolidation_disable",
            "Set to disable the leader-gated dream consolidation tick on every owner shard — the "
            "no-LLM materialization of PAS transition weights, Hebbian weights and fusion "
            "weights. Unset (default) leaves that tick running. It does NOT gate the LLM dream "
            "ops; those are dream.ops_disable (KELVARIN_DREAM_OPS_DISABLE).",
            "false", "KELVARIN_DREAM_CONSOLIDATION_DISABLE", kNone, M::StartupOnly},
    Setting{kFlag, "dream.ops_disable",
            "Set to disable the LLM dream ops on every owner shard: the dream pool (which drains "
            "the dream_jobs queue, e.g. episode consolidation) and the dream scheduler that "
            "enqueues into it. Unset (default) leaves both running, though they stay inert until "
            "a Dreamer role profile is assigned. It does NOT gate the no-LLM consolidation tick; "
            "that is dream.consolidation_disable (KELVARIN_DREAM_CONSOLIDATION_DISABLE).",
            "false", "KELVARIN_DREAM_OPS_DISABLE", kNone, M::StartupOnly},
    Setting{kFlag, "embed.cpu",
            "Set to force the local embedder onto CPU even where a GPU (Apple Metal) is available "
            "— the escape hatch when a Metal kernel misbehaves. Unset uses the GPU where present.",
            "false", "KELVARIN_EMBEDDER_CPU", kNone, M::StartupOnly},
    Setting{kText, "prompts.dir",
            "Directory of prompt-template override files, loaded once at boot (node-local). A "
            "file that fails to parse is skipped with a warning. Unset uses the compiled-in "
            "templates.",
            "", "KELVARIN_PROMPTS_DIR", kNone, M::StartupOnly},
    Setting{kMillis, "split.quiesce.poll_ms", "Poll interval of the shard-split quiesce barrier.",
            "20", "KELVARIN_SPLIT_QUIESCE_POLL_MS", kNone, M::StartupOnly},
    Setting{kAtLeastOne, "split.quiesce.confirm",
            "Consecutive confirming polls before quiescence is declared.", "5",
            "KELVARIN_SPLIT_QUIESCE_CONFIRM", kNone, M::StartupOnly},
    Setting{kMillis, "split.quiesce.max_ms",
            "Maximum time to wait for the shard-split quiesce barrier before giving up.", "30000",
            "KELVARIN_SPLIT_QUIESCE_MAX_MS", kNone, M::StartupOnly},
};

}  // namespace

// Bounds matter only for UnsignedInt and the value list only for Enum; on other tags they are
// ignored, so a bound put on a duration would not show up in the text.
std::string type_text(const Kind& kind) {
  // There is no default label, which lets compilers that check enum switches point out a newly
  // added tag that has no text yet.
  switch (kind.tag) {
    case T::UnsignedInt:
      // Both bounds are tested first, since either single-bound test below would also match and
      // drop the other bound. The tests ask whether a bound is present, not whether it is nonzero,
      // so a minimum of 0 would still be printed.
      if (kind.min && kind.max)
        return fmt::format("unsigned integer in [{}, {}]", *kind.min, *kind.max);
      if (kind.min) return fmt::format("unsigned integer >= {}", *kind.min);
      if (kind.max) return fmt::format("unsigned integer <= {}", *kind.max);
      return "unsigned integer";
    case T::DurationSecs:
      return "duration, whole seconds (unsigned integer)";
    case T::DurationMillis:
      return "duration, whole milliseconds (unsigned integer)";
    case T::Bool:
      return "boolean (1 | true | 0 | false)";
    // The wording mirrors resolve(), where even the text "0" in the variable turns a flag on.
    case T::Flag:
      return "flag — set the env var (any value) to enable, leave it unset to disable";
    // The braces give joined its own scope; without them the later case labels would jump past its
    // initialization, which C++ rejects.
    case T::Enum: {
      std::string joined;
      for (std::string_view v : kind.values) {
        // Text already gathered is the sign that a separator is due, so none leads or trails: the
        // TLS modes become "off | auto | manual". This counts on the first value not being empty.
        if (!joined.empty()) joined += " | ";
        joined += v;
      }
      return fmt::format("enum (one of: {})", joined);
    }
    case T::Text:
      return "string";
    case T::SocketAddr:
      return "socket address (host:port)";
  }
  // Reached only when the tag holds a number outside the enumerators; it gives such a kind the
  // same text as Text.
  return "string";
}

// Anything other than StartupOnly gets the runtime text, so a third enumerator would need its own
// branch here. For runtime settings, resolve() still yields only the boot default, not the live
// cluster value.
std::string_view label(Mutability m) {
  return m == Mutability::StartupOnly ? "startup only" : "runtime (cluster: Raft)";
}

std::string_view label(Source s) { return s == Source::Default ? "default" : "env"; }

// The span views the static table without copying it, so it and the entry addresses taken from it
// stay good while the program runs.
std::span<const Setting> settings() { return kSettings; }

// A linear scan with an exact, case-sensitive match. It returns the first hit, so a duplicated key
// would hide the later entry. The pointer leads into the table and must not be freed; callers have
// to test for null when the key may be unknown.
const Setting* find(std::string_view key) {
  for (const Setting& s : kSettings) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Returns the value as text together with where it came from. The text is neither parsed nor
// normalized: KELVARIN_LLM_MAX_INFLIGHT=12 gives "12" from Env, and a boolean set to "1" stays
// "1".
Resolved resolve(const Setting& s) {
  if (!s.env) return {std::string(s.default_), Source::Default};
  std::optional<std::string> v = common::env::text(*s.env);
  // Flags have to be handled before the non-empty test below, which would return their raw text
  // and treat an empty variable as unset.
  if (s.kind.tag == Kind::Tag::Flag) {
    // Only presence counts and the text is dropped: KELVARIN_EMBEDDER_CPU=0 resolves to "true".
    // Turning a flag off means removing the variable.
    if (v) return {"true", Source::Env};
    return {std::string(s.default_), Source::Default};
  }
  // An empty variable counts as unset, so KELVARIN_ENRICH_BATCH_SIZE set to nothing still gives
  // "16" with Source::Default. It follows that a non-empty default cannot be cleared through the
  // environment.
  if (v && !v->empty()) return {std::move(*v), Source::Env};
  return {std::string(s.default_), Source::Default};
}

}  // namespace kelvarin::app::catalog

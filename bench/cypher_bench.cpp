// Cypher front-end throughput: statements parsed, and parsed and lowered to plans, per second on
// a corpus of typical memory queries (one-hop reads, filtered reads, aggregations, writes), each
// shape alone and the whole corpus mixed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cypher/lexer.h"
#include "cypher/lower.h"
#include "cypher/parser.h"

namespace {

using kelvarin::cypher::lex;
using kelvarin::cypher::lower;
using kelvarin::cypher::parse_script;

struct Query {
  const char* shape;
  const char* text;
};

// The shapes an agent-memory server sees most: seeks and one-hop walks from an entity, filtered
// scans of a group's episodes, aggregations for ranking, and upserts of nodes and facts.
const std::vector<Query>& corpus() {
  static const std::vector<Query> kCorpus = {
      {"one_hop",
       "MATCH (a:Entity {uuid: $uuid})-[r:RELATES_TO]->(b:Entity) "
       "RETURN b.uuid, b.name, r.fact, r.valid_at"},
      {"one_hop",
       "MATCH (e:Entity {uuid: $uuid})<-[:MENTIONS]-(ep:Episodic) "
       "RETURN ep.uuid, ep.content ORDER BY ep.created_at DESC LIMIT 20"},
      {"filtered",
       "MATCH (n:Episodic) WHERE n.group_id = $group_id AND n.created_at >= $since "
       "AND n.source IN ['message', 'json'] AND NOT n.content CONTAINS 'ignore' "
       "RETURN n.uuid, n.content, n.created_at ORDER BY n.created_at DESC LIMIT $limit"},
      {"filtered",
       "MATCH (n:Entity) WHERE n.group_id = $g AND toLower(n.name) STARTS WITH toLower($prefix) "
       "AND n.summary IS NOT NULL RETURN n.uuid, n.name LIMIT 50"},
      {"aggregating",
       "MATCH (e:Entity)<-[:MENTIONS]-(ep:Episodic) WHERE e.group_id = $g "
       "WITH e, count(DISTINCT ep) AS mentions ORDER BY mentions DESC LIMIT 10 "
       "WHERE mentions > 1 RETURN e.name, mentions"},
      {"aggregating",
       "MATCH (n:Entity) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score "
       "WHERE score > $min RETURN n, score ORDER BY score DESC LIMIT $k"},
      {"writing",
       "MERGE (n:Entity {uuid: $uuid}) SET n.name = $name, n.group_id = $group_id, "
       "n.summary = $summary, n.created_at = $now, n:Person"},
      {"writing",
       "MATCH (a:Entity {uuid: $src}), (b:Entity {uuid: $dst}) "
       "MERGE (a)-[r:RELATES_TO {uuid: $edge}]->(b) SET r.fact = $fact, r.valid_at = $valid_at, "
       "r.episodes = [$episode]"},
      {"writing",
       "UNWIND $rows AS row CREATE (n:Episodic {uuid: row.uuid, group_id: row.group_id, "
       "content: row.content, created_at: row.created_at})"},
  };
  return kCorpus;
}

std::vector<std::string> texts_of(const char* shape) {
  std::vector<std::string> out;
  for (const auto& q : corpus()) {
    if (shape == nullptr || std::string_view(q.shape) == shape) out.emplace_back(q.text);
  }
  return out;
}

void parse_loop(benchmark::State& state, const std::vector<std::string>& texts) {
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % texts.size()];
    auto r = parse_script(t);
    if (!r) std::abort();  // the corpus is valid
    benchmark::DoNotOptimize(r);
    bytes += t.size();
  }
  state.SetItemsProcessed(state.iterations());  // statements per second
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Parse(benchmark::State& state, const char* shape) { parse_loop(state, texts_of(shape)); }
BENCHMARK_CAPTURE(BM_Parse, one_hop, "one_hop");
BENCHMARK_CAPTURE(BM_Parse, filtered, "filtered");
BENCHMARK_CAPTURE(BM_Parse, aggregating, "aggregating");
BENCHMARK_CAPTURE(BM_Parse, writing, "writing");
BENCHMARK_CAPTURE(BM_Parse, mixed, nullptr);

// Parse and lower each statement to its logical plan, as the engine does before running it.
void BM_ParseLower(benchmark::State& state, const char* shape) {
  const auto texts = texts_of(shape);
  size_t i = 0;
  for (auto _ : state) {
    auto parsed = parse_script(texts[i++ % texts.size()]);
    if (!parsed) std::abort();
    auto plans = lower(*parsed);
    if (!plans) std::abort();
    benchmark::DoNotOptimize(plans);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ParseLower, one_hop, "one_hop");
BENCHMARK_CAPTURE(BM_ParseLower, filtered, "filtered");
BENCHMARK_CAPTURE(BM_ParseLower, aggregating, "aggregating");
BENCHMARK_CAPTURE(BM_ParseLower, writing, "writing");
BENCHMARK_CAPTURE(BM_ParseLower, mixed, nullptr);

// The lexer alone, on the mixed corpus: how much of a parse is tokenizing.
void BM_LexMixed(benchmark::State& state) {
  const auto texts = texts_of(nullptr);
  size_t i = 0;
  for (auto _ : state) {
    auto r = lex(texts[i++ % texts.size()]);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LexMixed);

}  // namespace

BENCHMARK_MAIN();

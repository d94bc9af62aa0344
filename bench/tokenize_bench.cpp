// tokenize_bench: the full-text tokenizer over texts of one shape at growing lengths, so that the
// table shows whether the cost per byte stays flat as a text grows. Shapes: ASCII words (the fast
// path), accented words (segmented by the word-boundary rules), and runs that the rules treat
// specially: regional indicators (flag letters, paired from the start of a run), each alone and
// each followed by an attached mark. A record's text is bounded by the record size (1 MiB), which
// the largest length reaches.
#include <benchmark/benchmark.h>

#include <string>

#include "index/bm25/tokenizer.h"

namespace {

using kelvarin::index::bm25::Tokenizer;

std::string repeated(const char* unit, size_t bytes) {
  std::string out;
  const std::string u(unit);
  while (out.size() + u.size() <= bytes) out += u;
  return out;
}

void tokenize(benchmark::State& state, const char* unit) {
  const Tokenizer tok;
  const std::string text = repeated(unit, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tok.tokenize(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void AsciiWords(benchmark::State& s) { tokenize(s, "running cats and 42 dogs "); }
void AccentedWords(benchmark::State& s) {
  tokenize(s, "caf\xC3\xA9 na\xC3\xAFve \xC3\xA9t\xC3\xA9, ");
}
void RegionalIndicators(benchmark::State& s) { tokenize(s, "\xF0\x9F\x87\xBA"); }
void RegionalIndicatorsWithMarks(benchmark::State& s) { tokenize(s, "\xF0\x9F\x87\xBA\xCC\x81"); }

}  // namespace

BENCHMARK(AsciiWords)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(AccentedWords)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(RegionalIndicators)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(RegionalIndicatorsWithMarks)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

BENCHMARK_MAIN();

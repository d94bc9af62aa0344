// string_search_bench: the search behind CONTAINS and split (`exec::find_text`) next to the
// standard library's `std::string_view::find`, over texts that grow: ordinary words with a needle
// that is not there (a tenth of the text long, and a few bytes long), and a run of one letter with
// a needle of that letter and one other at its end (a tenth of the text long), where the library's
// search compares nearly the whole needle at every position.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "exec/value_ops.h"

namespace {

struct Input {
  std::string text;
  std::string needle;
};

Input words(size_t bytes) {
  Input in;
  while (in.text.size() < bytes) in.text += "the quick brown fox jumps over the lazy dog ";
  while (in.needle.size() < bytes / 10) in.needle += "lazy fox ";
  return in;
}

// A needle of a few bytes, as most CONTAINS conditions have.
Input words_short_needle(size_t bytes) {
  Input in = words(bytes);
  in.needle = "lazy fox";
  return in;
}

Input one_letter(size_t bytes) {
  return {std::string(bytes, 'a'), std::string(bytes / 10, 'a') + "b"};
}

template <Input (*make)(size_t), bool ours>
void search(benchmark::State& state) {
  const Input in = make(static_cast<size_t>(state.range(0)));
  const std::string_view text(in.text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ours ? kelvarin::exec::find_text(text, in.needle)
                                  : text.find(in.needle));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(search<words, true>)
    ->Name("words/find_text")
    ->RangeMultiplier(4)
    ->Range(4 << 10, 256 << 10);
BENCHMARK(search<words, false>)
    ->Name("words/library")
    ->RangeMultiplier(4)
    ->Range(4 << 10, 256 << 10);
BENCHMARK(search<words_short_needle, true>)
    ->Name("words_short_needle/find_text")
    ->RangeMultiplier(4)
    ->Range(4 << 10, 256 << 10);
BENCHMARK(search<words_short_needle, false>)
    ->Name("words_short_needle/library")
    ->RangeMultiplier(4)
    ->Range(4 << 10, 256 << 10);
BENCHMARK(search<one_letter, true>)
    ->Name("one_letter/find_text")
    ->RangeMultiplier(4)
    ->Range(4 << 10, 256 << 10);
BENCHMARK(search<one_letter, false>)
    ->Name("one_letter/library")
    ->RangeMultiplier(4)
    ->Range(4 << 10, 256 << 10);

BENCHMARK_MAIN();

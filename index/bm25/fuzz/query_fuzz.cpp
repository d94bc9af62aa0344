// Fuzz target: query text and indexed text come from outside. Any bytes must tokenize and parse
// without a crash, and the pipeline's own invariants must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "index/bm25/query.h"
#include "index/bm25/tokenizer.h"
#include "index/bm25/word_break.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* tok = new kelvarin::index::bm25::Tokenizer();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto cps = kelvarin::index::bm25::decode_utf8(text);
  const auto bounds = kelvarin::index::bm25::word_boundaries(cps);
  if (bounds.front() != 0 || bounds.back() != cps.size()) std::abort();
  for (size_t i = 1; i < bounds.size(); ++i) {
    if (bounds[i] <= bounds[i - 1]) std::abort();
  }

  const auto terms = tok->tokenize(text);
  uint64_t counted = 0;
  for (const auto& [term, n] : tok->term_freqs(text)) counted += n;
  if (counted != terms.size()) std::abort();
  for (const auto& t : terms) {
    if (t.empty() || tok->is_stop_word(t)) std::abort();
  }

  const auto q = kelvarin::index::bm25::query::parse(text, *tok);
  if (q) (void)q->terms();
  return 0;
}

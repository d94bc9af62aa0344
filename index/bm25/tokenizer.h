// `Tokenizer`: the one text-to-terms pipeline of the full-text index. Indexing, query parsing and
// postings inspection all go through it, so a stored term and a query term meet only when both
// came out of the identical steps: word segmentation by the Unicode word-boundary rules, full
// Unicode lower-casing, the Snowball English stemmer, and a stop-word test on the stem.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvarin::index::bm25 {

class Tokenizer {
 public:
  // The 33 stop words, in the order they are listed; a stem equal to one of them is dropped.
  static const std::vector<std::string_view>& stop_word_list();

  // Builds the stop-word set. The stemmer itself keeps per-call scratch state, so each thread
  // gets its own stemmer on first use; a Tokenizer can be shared by any number of threads.
  Tokenizer();

  // Terms in text order, repeats kept. Accepts any bytes: ill-formed UTF-8 reads as U+FFFD.
  std::vector<std::string> tokenize(std::string_view text) const;

  // Each distinct term of `tokenize` with its count, in ascending byte order of the terms.
  std::map<std::string, uint32_t> term_freqs(std::string_view text) const;

  // The same terms and counts in the same order, written over `out`, whose room the caller may
  // keep: the upkeep counts the terms of every record it changes, and a map allocates per term.
  using TermCounts = std::vector<std::pair<std::string, uint32_t>>;
  void term_counts(std::string_view text, TermCounts& out) const;

  bool is_stop_word(std::string_view stem) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> stop_words_;
};

}  // namespace kelvarin::index::bm25

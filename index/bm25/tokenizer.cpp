#include "index/bm25/tokenizer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/error.h"
#include "index/bm25/word_break.h"

namespace kelvarin::index::bm25 {

namespace {

// A segment is a word when it holds a letter or a digit; whitespace, punctuation and symbols
// (emoji included) are not words.
bool lookup_alphanumeric(UChar32 u) {
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t gc = u_charType(u);
  return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  // The ASCII answers asked of ICU once, as the word-boundary properties are.
  static const std::array<bool, 128> ascii = [] {
    std::array<bool, 128> t{};
    for (UChar32 u = 0; u < 128; ++u) t[static_cast<size_t>(u)] = lookup_alphanumeric(u);
    return t;
  }();
  if (c < 128) return ascii[c];
  return lookup_alphanumeric(static_cast<UChar32>(c));
}

// Full lower-case mapping of one word (the word is the context of the final-sigma rule), written
// over `out`, whose room is kept from word to word.
void lower_case_into(std::string_view word, std::string& out) {
  // ASCII words (most of them) are lowered in the same pass that finds them ASCII.
  out.resize(word.size());
  size_t i = 0;
  for (; i < word.size(); ++i) {
    const char ch = word[i];
    if (static_cast<unsigned char>(ch) >= 0x80) break;
    out[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  if (i == word.size()) return;
  UErrorCode status = U_ZERO_ERROR;
  std::u16string wide(word.size() + 1, u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, word.data(),
                       static_cast<int32_t>(word.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) KV_FATAL("utf-8 to utf-16 of a word failed");
  // Full lower-casing can grow a string (U+0130 becomes two code points); three times is ample.
  std::u16string lower(static_cast<size_t>(wide_len) * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                         wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) KV_FATAL("lower-casing a word failed");
  out.assign(static_cast<size_t>(lower_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len,
              &status);
  if (U_FAILURE(status)) KV_FATAL("utf-16 to utf-8 of a word failed");
  out.resize(static_cast<size_t>(out_len));
}

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// libstemmer keeps its working buffer inside the stemmer object, so one per thread.
sb_stemmer& thread_stemmer() {
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(
      sb_stemmer_new("english", "UTF_8"));
  if (!stemmer) KV_FATAL("the Snowball English stemmer is unavailable");
  return *stemmer;
}

// The stem lives in the thread's stemmer until its next call.
std::string_view stem(std::string_view lower) {
  sb_stemmer& s = thread_stemmer();
  const sb_symbol* out = sb_stemmer_stem(&s, reinterpret_cast<const sb_symbol*>(lower.data()),
                                         static_cast<int>(lower.size()));
  if (out == nullptr) KV_FATAL("out of memory in the stemmer");
  return {reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(&s))};
}

// Whether the text is only ASCII letters, digits and spaces (most names, identifiers and short
// labels). The word-boundary rules never break inside a run of letters and digits and always
// break on either side of a run of spaces, so the words of such a text are its runs of letters
// and digits, found without decoding or segmenting it.
bool plain_ascii_words(std::string_view text) {
  static constexpr std::array<bool, 256> plain = [] {
    std::array<bool, 256> t{};
    t[' '] = true;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
    return t;
  }();
  for (char c : text) {
    if (!plain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Every suffix the English stemmer removes or rewrites ends in a letter, and its whole-word
// exceptions are letters only, so a word ending in a digit is its own stem (its only other step,
// dropping a leading apostrophe, never meets a word, which starts with a letter or digit). Such a
// stem is no stop word either. Identifiers, numbers and versions are common in indexed text, and
// the stemmer is most of a short word's cost.
bool own_stem(std::string_view lower) {
  return !lower.empty() && lower.back() >= '0' && lower.back() <= '9' && lower.front() != '\'';
}

// A term is handed to `emit` as a view into per-thread buffers, valid until the next word: a
// caller copies what it keeps, and most terms are looked up or counted rather than kept.
template <typename Emit>
void emit_word(const Tokenizer& tok, std::string_view word, Emit& emit) {
  thread_local std::string lower;
  lower_case_into(word, lower);
  if (own_stem(lower)) {
    emit(std::string_view(lower));
  } else if (const std::string_view term = stem(lower); !tok.is_stop_word(term)) {
    emit(term);
  }
  // An unusually long word does not leave its room held for the thread's life.
  if (lower.capacity() > 4096) std::string().swap(lower);
}

template <typename Emit>
void for_each_term(const Tokenizer& tok, std::string_view text, Emit&& emit) {
  if (plain_ascii_words(text)) {
    size_t at = 0;
    while (at < text.size()) {
      if (text[at] == ' ') {
        ++at;
        continue;
      }
      size_t end = at;
      while (end < text.size() && text[end] != ' ') ++end;
      emit_word(tok, text.substr(at, end - at), emit);
      at = end;
    }
    return;
  }
  // Per-thread buffers: a record's text is segmented on every change of it, and most texts are
  // short. The emitters of this file never tokenize, so nothing reenters them; a long text's
  // buffers are let go afterwards rather than kept for the thread's life.
  thread_local std::vector<CodePoint> cps;
  thread_local std::vector<size_t> bounds;
  const ReleaseIfGrown release(cps, bounds);
  decode_utf8_into(text, cps);
  word_boundaries_into(cps, bounds);
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    const size_t from = bounds[b];
    const size_t to = bounds[b + 1];
    bool word = false;
    for (size_t i = from; i < to && !word; ++i) word = is_alphanumeric(cps[i].cp);
    if (!word) continue;
    emit_word(tok, text.substr(cps[from].begin, cps[to - 1].end - cps[from].begin), emit);
  }
}

}  // namespace

const std::vector<std::string_view>& Tokenizer::stop_word_list() {
  static const auto* list = new std::vector<std::string_view>{
      "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
      "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
      "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};
  return *list;
}

Tokenizer::Tokenizer() {
  for (std::string_view w : stop_word_list()) stop_words_.emplace(w);
}

bool Tokenizer::is_stop_word(std::string_view stem) const {
  return stop_words_.find(stem) != stop_words_.end();
}

std::vector<std::string> Tokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  for_each_term(*this, text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::map<std::string, uint32_t> Tokenizer::term_freqs(std::string_view text) const {
  std::map<std::string, uint32_t> out;
  for_each_term(*this, text, [&](std::string_view t) { ++out[std::string(t)]; });
  return out;
}

void Tokenizer::term_counts(std::string_view text, TermCounts& out) const {
  out.clear();
  for_each_term(*this, text, [&](std::string_view t) { out.emplace_back(t, 1); });
  if (out.size() < 2) return;
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].first == out[kept].first) {
      ++out[kept].second;
    } else if (++kept != i) {
      std::swap(out[kept], out[i]);
    }
  }
  out.resize(kept + 1);
}

}  // namespace kelvarin::index::bm25

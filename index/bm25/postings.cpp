#include "index/bm25/postings.h"

#include <algorithm>
#include <string>

#include "index/bm25/tokenizer.h"
#include "index/bm25/word_break.h"

namespace kelvarin::index::bm25::postings {

namespace {

using TermCounts = Tokenizer::TermCounts;

struct Document {
  uint8_t field;
  // Distinct terms in ascending byte order, with their counts.
  const TermCounts* freqs;
  uint32_t length = 0;
};

// The document of `extracted`, its terms counted into `buffer`.
std::optional<Document> document(const ExtractedText& extracted, const Tokenizer& tok,
                                 TermCounts& buffer) {
  if (!extracted) return std::nullopt;
  tok.term_freqs_into(extracted->second, buffer);
  Document d{extracted->first, &buffer};
  // The length is the number of terms, as an unsigned 32-bit sum.
  for (const auto& [term, tf] : buffer) d.length += tf;
  return d;
}

// The count of `term` in `freqs`, or none.
std::optional<uint32_t> count_of(const TermCounts& freqs, std::string_view term) {
  auto it = std::lower_bound(freqs.begin(), freqs.end(), term,
                             [](const auto& e, std::string_view t) { return e.first < t; });
  if (it == freqs.end() || it->first != term) return std::nullopt;
  return it->second;
}

}  // namespace

void maintain(PostingSink& sink, const types::Uuid16& doc, std::optional<DocRef> old,
              std::optional<DocRef> next, const Tokenizer& tokenizer) {
  maintain_extracted(sink, doc, old ? fields::extract(*old) : std::nullopt,
                     next ? fields::extract(*next) : std::nullopt, tokenizer);
}

void maintain_extracted(PostingSink& sink, const types::Uuid16& doc, const ExtractedText& old,
                        const ExtractedText& next, const Tokenizer& tokenizer) {
  // Per-thread buffers, kept between records: every record's text is counted here. No sink
  // counts terms, so nothing reenters them; a long text's buffers are let go afterwards.
  thread_local TermCounts old_terms;
  thread_local TermCounts new_terms;
  const ReleaseIfGrown release(old_terms, new_terms);
  const std::optional<Document> before = document(old, tokenizer, old_terms);
  const std::optional<Document> after = document(next, tokenizer, new_terms);
  if (!before && !after) return;

  if (before && after && before->field == after->field) {
    const uint8_t f = after->field;
    for (const auto& [term, tf] : *after->freqs) {
      const std::optional<uint32_t> old_tf = count_of(*before->freqs, term);
      if (!old_tf) {
        sink.put_post(f, term, doc, tf);
        sink.bump_df(f, term, +1);
      } else if (*old_tf != tf) {
        sink.put_post(f, term, doc, tf);
      }
    }
    for (const auto& [term, tf] : *before->freqs) {
      if (count_of(*after->freqs, term)) continue;
      sink.del_post(f, term, doc);
      sink.bump_df(f, term, -1);
    }
    if (before->length != after->length) {
      sink.set_doclen(f, doc, after->length);
      sink.bump_corpus(f, 0,
                       static_cast<int64_t>(after->length) - static_cast<int64_t>(before->length));
    }
    return;
  }

  // A record that changes field leaves its old field completely before it enters the new one.
  if (before) {
    const uint8_t f = before->field;
    for (const auto& [term, tf] : *before->freqs) {
      sink.del_post(f, term, doc);
      sink.bump_df(f, term, -1);
    }
    sink.del_doclen(f, doc);
    sink.bump_corpus(f, -1, -static_cast<int64_t>(before->length));
  }
  if (after) {
    const uint8_t f = after->field;
    for (const auto& [term, tf] : *after->freqs) {
      sink.put_post(f, term, doc, tf);
      sink.bump_df(f, term, +1);
    }
    sink.set_doclen(f, doc, after->length);
    sink.bump_corpus(f, +1, static_cast<int64_t>(after->length));
  }
}

}  // namespace kelvarin::index::bm25::postings

#include "index/bm25/postings.h"

#include <map>
#include <string>

#include "index/bm25/tokenizer.h"

namespace kelvarin::index::bm25::postings {

namespace {

struct Document {
  uint8_t field;
  std::map<std::string, uint32_t> freqs;
  uint32_t length = 0;
};

std::optional<Document> document(const ExtractedText& extracted, const Tokenizer& tok) {
  if (!extracted) return std::nullopt;
  Document d{extracted->first, tok.term_freqs(extracted->second)};
  // The length is the number of terms, as an unsigned 32-bit sum.
  for (const auto& [term, tf] : d.freqs) d.length += tf;
  return d;
}

}  // namespace

void maintain(PostingSink& sink, const types::Uuid16& doc, std::optional<DocRef> old,
              std::optional<DocRef> next, const Tokenizer& tokenizer) {
  maintain_extracted(sink, doc, old ? fields::extract(*old) : std::nullopt,
                     next ? fields::extract(*next) : std::nullopt, tokenizer);
}

void maintain_extracted(PostingSink& sink, const types::Uuid16& doc, const ExtractedText& old,
                        const ExtractedText& next, const Tokenizer& tokenizer) {
  const std::optional<Document> before = document(old, tokenizer);
  const std::optional<Document> after = document(next, tokenizer);
  if (!before && !after) return;

  if (before && after && before->field == after->field) {
    const uint8_t f = after->field;
    for (const auto& [term, tf] : after->freqs) {
      auto it = before->freqs.find(term);
      if (it == before->freqs.end()) {
        sink.put_post(f, term, doc, tf);
        sink.bump_df(f, term, +1);
      } else if (it->second != tf) {
        sink.put_post(f, term, doc, tf);
      }
    }
    for (const auto& [term, tf] : before->freqs) {
      if (after->freqs.contains(term)) continue;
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
    for (const auto& [term, tf] : before->freqs) {
      sink.del_post(f, term, doc);
      sink.bump_df(f, term, -1);
    }
    sink.del_doclen(f, doc);
    sink.bump_corpus(f, -1, -static_cast<int64_t>(before->length));
  }
  if (after) {
    const uint8_t f = after->field;
    for (const auto& [term, tf] : after->freqs) {
      sink.put_post(f, term, doc, tf);
      sink.bump_df(f, term, +1);
    }
    sink.set_doclen(f, doc, after->length);
    sink.bump_corpus(f, +1, static_cast<int64_t>(after->length));
  }
}

}  // namespace kelvarin::index::bm25::postings

#include "index/bm25/postings.h"

#include <string>
#include <vector>

#include "index/bm25/tokenizer.h"
#include "index/bm25/word_break.h"

namespace kelvarin::index::bm25::postings {

namespace {

struct Document {
  uint8_t field;
  const Tokenizer::TermCounts* freqs;
  uint32_t length = 0;
};

std::optional<Document> document(const ExtractedText& extracted, const Tokenizer& tok,
                                 Tokenizer::TermCounts& room) {
  if (!extracted) return std::nullopt;
  tok.term_counts(extracted->second, room);
  Document d{extracted->first, &room};
  // The length is the number of terms, as an unsigned 32-bit sum.
  for (const auto& [term, tf] : room) d.length += tf;
  return d;
}

// The two versions' terms, kept per thread: every record change of a batch counts them, and most
// texts are short. A sink never calls back into the upkeep, but a nested call would take its own
// buffers rather than overwrite these.
struct Room {
  Tokenizer::TermCounts before;
  Tokenizer::TermCounts after;
  bool busy = false;
};

}  // namespace

void maintain(PostingSink& sink, const types::Uuid16& doc, std::optional<DocRef> old,
              std::optional<DocRef> next, const Tokenizer& tokenizer) {
  maintain_extracted(sink, doc, old ? fields::extract(*old) : std::nullopt,
                     next ? fields::extract(*next) : std::nullopt, tokenizer);
}

void maintain_extracted(PostingSink& sink, const types::Uuid16& doc, const ExtractedText& old,
                        const ExtractedText& next, const Tokenizer& tokenizer) {
  if (!old && !next) return;
  thread_local Room kept;
  Room own;
  Room& room = kept.busy ? own : kept;
  room.busy = true;
  struct Release {
    Room& room;
    ~Release() {
      room.busy = false;
      const ReleaseIfGrown release(room.before, room.after);
    }
  } release{room};

  const std::optional<Document> before = document(old, tokenizer, room.before);
  const std::optional<Document> after = document(next, tokenizer, room.after);

  if (before && after && before->field == after->field) {
    const uint8_t f = after->field;
    const Tokenizer::TermCounts& was = *before->freqs;
    const Tokenizer::TermCounts& now = *after->freqs;
    // Both lists ascend by term: one walk finds each term's old count.
    auto it = was.begin();
    for (const auto& [term, tf] : now) {
      while (it != was.end() && it->first < term) ++it;
      if (it == was.end() || it->first != term) {
        sink.put_post(f, term, doc, tf);
        sink.bump_df(f, term, +1);
      } else if (it->second != tf) {
        sink.put_post(f, term, doc, tf);
      }
    }
    auto at = now.begin();
    for (const auto& [term, tf] : was) {
      while (at != now.end() && at->first < term) ++at;
      if (at != now.end() && at->first == term) continue;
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

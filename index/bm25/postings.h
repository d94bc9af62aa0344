// `postings::maintain`: the bookkeeping of the full-text index when one record changes. It compares
// the old and the new version of a record and issues the smallest set of changes to postings,
// document lengths, document frequencies and per-field corpus totals, in a fixed order, through a
// `PostingSink`. It knows nothing of how they are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "index/bm25/fields.h"
#include "types/uuid16.h"

namespace kelvarin::index::bm25 {

class Tokenizer;

// Receives the changes. Nothing is returned: a sink that can fail keeps its first failure and
// reports it once `maintain` has returned.
class PostingSink {
 public:
  virtual ~PostingSink() = default;
  virtual void put_post(uint8_t field, std::string_view term, const types::Uuid16& doc,
                        uint32_t tf) = 0;
  virtual void del_post(uint8_t field, std::string_view term, const types::Uuid16& doc) = 0;
  virtual void set_doclen(uint8_t field, const types::Uuid16& doc, uint32_t len) = 0;
  virtual void del_doclen(uint8_t field, const types::Uuid16& doc) = 0;
  virtual void bump_df(uint8_t field, std::string_view term, int64_t delta) = 0;
  virtual void bump_corpus(uint8_t field, int64_t doc_delta, int64_t len_delta) = 0;
};

namespace postings {

// `old` and `next` are two versions of the record `doc`; absent means it did not exist before or
// does not exist after. Document frequencies and totals are running sums: every change of every
// indexed record must pass through here exactly once, in commit order.
void maintain(PostingSink& sink, const types::Uuid16& doc, std::optional<DocRef> old,
              std::optional<DocRef> next, const Tokenizer& tokenizer);

// The same, with the two versions' (field, text) as `fields::extract` gives them.
using ExtractedText = std::optional<std::pair<uint8_t, std::string>>;
void maintain_extracted(PostingSink& sink, const types::Uuid16& doc, const ExtractedText& old,
                        const ExtractedText& next, const Tokenizer& tokenizer);

}  // namespace postings
}  // namespace kelvarin::index::bm25

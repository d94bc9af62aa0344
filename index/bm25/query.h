// Full-text query text as a small boolean tree of terms.
//
// Syntax: chunks separated by white space are alternatives (OR); the chunks "AND" and "OR"
// (case-sensitive, once a term has been seen) join everything accumulated so far with the next
// chunk that yields terms. There is no precedence, no grouping, no phrase and no negation. A
// chunk "name:text" searches its text in the field called name; a chunk that tokenizes to several
// terms requires all of them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvarin::index::bm25 {

class Tokenizer;

class Query {
 public:
  enum class Kind { Term, And, Or };

  Query() = default;
  Query(const Query&) = default;
  Query(Query&&) = default;
  Query& operator=(const Query&) = default;
  Query& operator=(Query&&) = default;
  // A long text's tree is as deep as it has chunks: it is let go one level at a time, not with
  // one nested call per level.
  ~Query();

  static Query term(std::string term, std::optional<std::string> field = std::nullopt);
  static Query both(Query left, Query right);    // Query::And
  static Query either(Query left, Query right);  // Query::Or

  Kind kind() const { return kind_; }
  // Term only: the term, and the field name exactly as typed (absent without a prefix).
  const std::string& text() const { return term_; }
  const std::optional<std::string>& field() const { return field_; }
  // And and Or only.
  const Query& left() const { return *left_; }
  const Query& right() const { return *right_; }

  // The distinct terms of all leaves in ascending byte order; fields are ignored.
  std::vector<std::string> terms() const;

  // Test and diagnostic text: Or(And(x, y), episode_content:z).
  std::string display() const;

 private:
  Kind kind_ = Kind::Term;
  std::string term_;
  std::optional<std::string> field_;
  std::shared_ptr<Query> left_;
  std::shared_ptr<Query> right_;
};

class QueryParseError {
 public:
  std::string display() const { return "empty query"; }
  friend bool operator==(const QueryParseError&, const QueryParseError&) = default;
};

namespace query {

std::expected<Query, QueryParseError> parse(std::string_view text, const Tokenizer& tokenizer);

}  // namespace query
}  // namespace kelvarin::index::bm25

KELVARIN_DISPLAY_FORMATTER(kelvarin::index::bm25::QueryParseError);

#include "index/bm25/query.h"

#include <unicode/uchar.h>

#include <array>
#include <set>

#include "index/bm25/tokenizer.h"
#include "index/bm25/word_break.h"

namespace kelvarin::index::bm25 {

Query Query::term(std::string term, std::optional<std::string> field) {
  Query q;
  q.kind_ = Kind::Term;
  q.term_ = std::move(term);
  q.field_ = std::move(field);
  return q;
}

Query Query::both(Query left, Query right) {
  Query q;
  q.kind_ = Kind::And;
  q.left_ = std::make_shared<Query>(std::move(left));
  q.right_ = std::make_shared<Query>(std::move(right));
  return q;
}

Query::~Query() {
  std::vector<std::shared_ptr<Query>> owned;
  for (auto* child : {&left_, &right_}) {
    if (*child) owned.push_back(std::move(*child));
  }
  while (!owned.empty()) {
    std::shared_ptr<Query> q = std::move(owned.back());
    owned.pop_back();
    // The last owner takes the children, so that the node goes with none left to release.
    if (q.use_count() != 1) continue;
    for (auto* child : {&q->left_, &q->right_}) {
      if (*child) owned.push_back(std::move(*child));
    }
  }
}

Query Query::either(Query left, Query right) {
  Query q = both(std::move(left), std::move(right));
  q.kind_ = Kind::Or;
  return q;
}

std::vector<std::string> Query::terms() const {
  std::set<std::string> set;
  // With a stack of its own: the tree may be as deep as its text has chunks.
  std::vector<const Query*> todo{this};
  while (!todo.empty()) {
    const Query* q = todo.back();
    todo.pop_back();
    if (q->kind_ == Kind::Term) {
      set.insert(q->term_);
    } else {
      todo.push_back(q->right_.get());
      todo.push_back(q->left_.get());
    }
  }
  return {set.begin(), set.end()};
}

std::string Query::display() const {
  switch (kind_) {
    case Kind::Term:
      return field_ ? *field_ + ":" + term_ : term_;
    case Kind::And:
      return "And(" + left_->display() + ", " + right_->display() + ")";
    case Kind::Or:
      return "Or(" + left_->display() + ", " + right_->display() + ")";
  }
  return {};
}

namespace query {

namespace {

// Whether a code point is Unicode white space, the ASCII answers asked of ICU once.
bool is_white_space(char32_t c) {
  static const std::array<bool, 128> ascii = [] {
    std::array<bool, 128> t{};
    for (UChar32 u = 0; u < 128; ++u) t[static_cast<size_t>(u)] = u_isUWhiteSpace(u);
    return t;
  }();
  if (c < 128) return ascii[c];
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Chunks of the text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  // A text of ASCII alone (most queries) is its own code points: no decoding.
  bool ascii = true;
  for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool space = is_white_space(static_cast<unsigned char>(text[i]));
      if (space && start != std::string_view::npos) {
        out.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      } else if (!space && start == std::string_view::npos) {
        start = i;
      }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
  }
  for (const CodePoint& c : decode_utf8(text)) {
    const bool space = is_white_space(c.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, c.begin - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = c.begin;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::expected<Query, QueryParseError> parse(std::string_view text, const Tokenizer& tokenizer) {
  std::optional<Query> acc;
  bool pending_and = false;
  for (std::string_view chunk : split_white_space(text)) {
    if (acc && chunk == "OR") {
      pending_and = false;
      continue;
    }
    if (acc && chunk == "AND") {
      pending_and = true;
      continue;
    }
    std::optional<std::string> field;
    std::string_view body = chunk;
    const size_t colon = chunk.find(':');
    if (colon != std::string_view::npos && colon != 0 && colon + 1 != chunk.size()) {
      field = std::string(chunk.substr(0, colon));
      body = chunk.substr(colon + 1);
    }
    std::vector<std::string> terms = tokenizer.tokenize(body);
    if (terms.empty()) continue;  // the pending operator waits for the next chunk with terms
    Query chunk_query = Query::term(std::move(terms[0]), field);
    for (size_t i = 1; i < terms.size(); ++i) {
      chunk_query = Query::both(std::move(chunk_query), Query::term(std::move(terms[i]), field));
    }
    if (!acc) {
      acc = std::move(chunk_query);
    } else {
      acc = pending_and ? Query::both(std::move(*acc), std::move(chunk_query))
                        : Query::either(std::move(*acc), std::move(chunk_query));
    }
    pending_and = false;
  }
  if (!acc) return std::unexpected(QueryParseError{});
  return std::move(*acc);
}

}  // namespace query
}  // namespace kelvarin::index::bm25

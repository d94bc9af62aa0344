#include "index/bm25/postings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmt/format.h"
#include "index/bm25/tokenizer.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::index::bm25 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes every call as one line, so a test states the exact call sequence.
class RecordingSink : public PostingSink {
 public:
  void put_post(uint8_t f, std::string_view term, const types::Uuid16&, uint32_t tf) override {
    calls.push_back(fmt::format("put_post {} {} {}", f, term, tf));
  }
  void del_post(uint8_t f, std::string_view term, const types::Uuid16&) override {
    calls.push_back(fmt::format("del_post {} {}", f, term));
  }
  void set_doclen(uint8_t f, const types::Uuid16&, uint32_t len) override {
    calls.push_back(fmt::format("set_doclen {} {}", f, len));
  }
  void del_doclen(uint8_t f, const types::Uuid16&) override {
    calls.push_back(fmt::format("del_doclen {}", f));
  }
  void bump_df(uint8_t f, std::string_view term, int64_t d) override {
    calls.push_back(fmt::format("bump_df {} {} {}", f, term, d));
  }
  void bump_corpus(uint8_t f, int64_t docs, int64_t len) override {
    calls.push_back(fmt::format("bump_corpus {} {} {}", f, docs, len));
  }
  std::vector<std::string> calls;
};

v1::NodeRecord episode(std::string content) {
  v1::NodeRecord n;
  n.add_labels(2);
  if (!content.empty()) (*n.mutable_attributes())["content"].set_string_value(std::move(content));
  return n;
}

v1::NodeRecord entity(std::string name) {
  v1::NodeRecord n;
  n.add_labels(1);
  n.set_name(std::move(name));
  return n;
}

class Maintain : public ::testing::Test {
 protected:
  std::vector<std::string> run(std::optional<DocRef> old, std::optional<DocRef> next) {
    RecordingSink sink;
    postings::maintain(sink, types::Uuid16{}, old, next, tok_);
    return sink.calls;
  }
  Tokenizer tok_;
};

TEST_F(Maintain, NoDocumentOnEitherSideOrNoChangeMakesNoCall) {
  v1::NodeRecord saga;
  saga.add_labels(4);
  saga.set_name("long story");
  EXPECT_THAT(run(&saga, &saga), IsEmpty());
  EXPECT_THAT(run(std::nullopt, &saga), IsEmpty());
  EXPECT_THAT(run(std::nullopt, std::nullopt), IsEmpty());
  const auto same = episode("cat dog dog");
  const auto copy = episode("cat dog dog");
  EXPECT_THAT(run(&same, &copy), IsEmpty());
}

TEST_F(Maintain, UpdateInPlace) {
  const auto a = episode("cat dog dog");
  const auto b = episode("cat cat dog");
  // Counts change, the total does not: postings only.
  EXPECT_THAT(run(&a, &b), ElementsAre("put_post 0 cat 2", "put_post 0 dog 1"));
  const auto c = episode("cat dog dog emu");
  EXPECT_THAT(run(&a, &c), ElementsAre("put_post 0 emu 1", "bump_df 0 emu 1", "set_doclen 0 4",
                                       "bump_corpus 0 0 1"));
  // Terms added and removed (new terms first, each in byte order); the length stays 3.
  const auto d = episode("bee ant dog");
  EXPECT_THAT(run(&a, &d), ElementsAre("put_post 0 ant 1", "bump_df 0 ant 1", "put_post 0 bee 1",
                                       "bump_df 0 bee 1", "put_post 0 dog 1", "del_post 0 cat",
                                       "bump_df 0 cat -1"));
  // Old and new terms interleaved in byte order, on both sides of each other.
  const auto e = episode("ant cat emu gnu");
  const auto f = episode("gnu fox cat dog bee gnu");
  EXPECT_THAT(run(&e, &f), ElementsAre("put_post 0 bee 1", "bump_df 0 bee 1", "put_post 0 dog 1",
                                       "bump_df 0 dog 1", "put_post 0 fox 1", "bump_df 0 fox 1",
                                       "put_post 0 gnu 2", "del_post 0 ant", "bump_df 0 ant -1",
                                       "del_post 0 emu", "bump_df 0 emu -1", "set_doclen 0 6",
                                       "bump_corpus 0 0 2"));
}

TEST_F(Maintain, InsertAndDelete) {
  const auto empty = episode("");
  EXPECT_THAT(run(std::nullopt, &empty), ElementsAre("set_doclen 0 0", "bump_corpus 0 1 0"));
  const auto a = episode("cat dog dog");
  EXPECT_THAT(run(&a, std::nullopt),
              ElementsAre("del_post 0 cat", "bump_df 0 cat -1", "del_post 0 dog",
                          "bump_df 0 dog -1", "del_doclen 0", "bump_corpus 0 -1 -3"));
}

TEST_F(Maintain, FieldChangeLeavesTheOldFieldFirst) {
  const auto ent = entity("Ada");
  auto both = entity("Ada");
  both.add_labels(2);
  (*both.mutable_attributes())["content"].set_string_value("ada");
  // Same text, different field: a full removal then a full addition.
  EXPECT_THAT(
      run(&ent, &both),
      ElementsAre("del_post 1 ada", "bump_df 1 ada -1", "del_doclen 1", "bump_corpus 1 -1 -1",
                  "put_post 0 ada 1", "bump_df 0 ada 1", "set_doclen 0 1", "bump_corpus 0 1 1"));

  v1::EdgeRecord relates;
  relates.set_etype(1);
  relates.set_fact("sold");
  v1::EdgeRecord mentions = relates;
  mentions.set_etype(2);
  EXPECT_THAT(run(&relates, &mentions), ElementsAre("del_post 3 sold", "bump_df 3 sold -1",
                                                    "del_doclen 3", "bump_corpus 3 -1 -1"));
}

}  // namespace
}  // namespace kelvarin::index::bm25

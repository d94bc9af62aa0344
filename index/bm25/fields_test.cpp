/*
 * Checks which field and text a record is indexed under. Each case builds a node or edge record in
 * memory, passes its address to `fields::extract`, and compares the result with an expected pair
 * of field byte and joined text, or with none when the record must stay out of the index. The last
 * test calls the attribute and joining helpers directly. No store or tokenizer takes part.
 */
#include "index/bm25/fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "kelvarin/v1/records.pb.h"
#include "proto/testutil/pvalue.h"

namespace kelvarin::index::bm25 {
namespace {

using proto::testutil::str;

using Extracted = std::optional<std::pair<uint8_t, std::string>>;

// Every node gets the same 16-byte uuid: records are extracted one at a time, so nothing here
// tells them apart by it.
v1::NodeRecord node(std::initializer_list<uint32_t> labels, std::string name = "",
                    std::string summary = "") {
  v1::NodeRecord n;
  n.set_uuid(std::string(16, '\x01'));
  for (uint32_t l : labels) n.add_labels(l);
  n.set_name(std::move(name));
  n.set_summary(std::move(summary));
  return n;
}

v1::EdgeRecord edge(uint32_t etype, std::string name, std::string fact) {
  v1::EdgeRecord e;
  e.set_edge_uuid(std::string(16, '\x02'));
  e.set_etype(etype);
  e.set_name(std::move(name));
  e.set_fact(std::move(fact));
  return e;
}

TEST(Fields, EdgesOnlyOfTypeRelatesTo) {
  const auto mentions = edge(2, "sold", "Ann sold it");
  // Name and fact match the next edge, so only the type, 2 against 1, can explain the missing
  // result.
  EXPECT_EQ(fields::extract(&mentions), std::nullopt);
  const auto relates = edge(1, "sold", "Ann sold it");
  EXPECT_EQ(fields::extract(&relates), (Extracted{{kEdgeNameAndFact, "sold Ann sold it"}}));
  const auto empty_name = edge(1, "", "fact only");
  EXPECT_EQ(fields::extract(&empty_name), (Extracted{{kEdgeNameAndFact, "fact only"}}));
}

TEST(Fields, LabelOrderDecidesTheField) {
  // Episodic wins over Entity, and the text comes from the attributes, not the name.
  auto both = node({1, 2}, "Name", "Summary");
  (*both.mutable_attributes())["content"] = str("met Bob");
  (*both.mutable_attributes())["source_description"] = str("chat");
  // A protobuf map keeps no insertion order, so content before source_description has to come from
  // the extractor.
  EXPECT_EQ(fields::extract(&both), (Extracted{{kEpisodeContent, "met Bob chat"}}));

  // Without its attributes an episode still yields its field with an empty text, which is not the
  // same as none; the name is no fallback.
  const auto bare_episode = node({2}, "ignored");
  EXPECT_EQ(fields::extract(&bare_episode), (Extracted{{kEpisodeContent, ""}}));

  const auto community = node({3}, "Team A", "not used");
  EXPECT_EQ(fields::extract(&community), (Extracted{{kCommunityName, "Team A"}}));

  auto review = node({5}, "R1");
  (*review.mutable_attributes())["perspective"] = str("critic");
  EXPECT_EQ(fields::extract(&review), (Extracted{{kReviewContent, "R1 critic"}}));

  const auto saga = node({4}, "Saga name");
  EXPECT_EQ(fields::extract(&saga), std::nullopt);
  const auto custom = node({6, 9}, "custom");
  EXPECT_EQ(fields::extract(&custom), std::nullopt);
  const auto unlabeled = node({}, "none");
  EXPECT_EQ(fields::extract(&unlabeled), std::nullopt);
}

TEST(Fields, AMergedAwayNodeIsNotIndexedUnderAnyLabel) {
  // The mark alone decides, whatever its value: merges stamp the winner's uuid.
  for (uint32_t label : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(label);
    // Label 4 is left out of the loop: it gives none even without the mark, so it would prove
    // nothing.
    auto gone = node({label}, "Bob", "Summary");
    (*gone.mutable_attributes())["superseded_by"] = str("");
    EXPECT_EQ(fields::extract(&gone), std::nullopt);
  }
}

TEST(Fields, EntityAliasesKeepOnlyNonEmptyStrings) {
  auto ada = node({1}, "Ada", "");
  v1::PValue aliases;
  *aliases.mutable_list_value()->add_items() = str("");
  *aliases.mutable_list_value()->add_items() = str("A. L.");
  aliases.mutable_list_value()->add_items()->set_int_value(7);
  (*ada.mutable_attributes())["aliases"] = aliases;
  // Of three items only "A. L." survives: the empty string and the integer are skipped without
  // failing the list, and the empty summary adds no extra space.
  EXPECT_EQ(fields::extract(&ada), (Extracted{{kNodeNameAndSummary, "Ada A. L."}}));

  // Aliases that are a plain string are no list: no part.
  auto plain = node({1}, "Ada", "Summary");
  (*plain.mutable_attributes())["aliases"] = str("Countess");
  EXPECT_EQ(fields::extract(&plain), (Extracted{{kNodeNameAndSummary, "Ada Summary"}}));
}

TEST(Fields, OnlyNonEmptyStringAttributesArePartsAndNothingIsTrimmed) {
  AttributeMap attrs;
  attrs["int"].set_int_value(3);
  attrs["ts"].set_timestamp_us(5);
  attrs["empty"] = str("");
  attrs["null"].set_null_value(true);
  attrs["kindless"];  // no kind: the conversion fails
  attrs["spaced"] = str("  x ");
  for (const char* key : {"int", "ts", "empty", "null", "kindless", "missing"}) {
    EXPECT_EQ(fields::attribute_string(attrs, key), std::nullopt) << key;
    EXPECT_EQ(fields::attribute_string_list(attrs, key), std::nullopt) << key;
  }
  EXPECT_EQ(fields::attribute_string(attrs, "spaced"), "  x ");
  EXPECT_EQ(fields::join_parts(std::nullopt, std::nullopt, std::nullopt), "");
  // The absent middle part adds no second separator, while the parts' own outer spaces stay: " a"
  // + " " + "c ".
  EXPECT_EQ(fields::join_parts(" a", std::nullopt, "c "), " a c ");
}

}  // namespace
}  // namespace kelvarin::index::bm25

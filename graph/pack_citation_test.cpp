/*
 * Checks how a node record turns into a citation and into evidence, down to the exact error text.
 * Most cases start from source_node(), add attributes through with(), and compare either the
 * projected fields or the display() of the error. Tables hold successes and failures in one string
 * column, so a single comparison per case covers both outcomes. Digests are compared as lowercase
 * hex with fixed constants, which pins the hashed bytes themselves.
 */
#include "graph/pack_citation.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/hex.h"
#include "graph/pack_record.h"
#include "graph/testutil/store_fixture.h"
#include "proto/testutil/pvalue.h"

namespace kelvarin::graph::pack_export {
namespace {

using proto::testutil::flag;
using proto::testutil::num;
using proto::testutil::str;

using testing::B;
using testing::U;

// BLAKE3 digests computed with `printf '%s' TEXT | b3sum --no-names` (b3sum 1.2.0).
constexpr const char* kHelloDigest =
    "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f";
constexpr const char* kSummaryDigest =  // "Summary of the meeting"
    "4a8300666ef82ad05e399e406107ec1603c609691ade865553924b42636ac79e";
constexpr const char* kNameDigest =  // "Meeting notes"
    "62604767bc88d0f4c101e8057fa6ad54fe8956452efd8c3523a99b2212cd1809";
constexpr const char* kContentDigest =  // "full transcript"
    "bc746577b1425b881b0edf03d7c183a41188ce2559955c67aed89984d42425ab";

// Sixteen text characters, not decoded bytes; the tests expect them back unchanged as the local
// id.
const std::string kLocal = "0123456789abcdef";

// Has a name and a summary but no attributes, so the summary is what gets digested by default. The
// uuid byte 0x61 is the 97 that shows up in the evidence error texts.
v1::NodeRecord source_node() {
  v1::NodeRecord n;
  n.set_uuid(B(U(0x61)));
  n.set_name("Meeting notes");
  n.set_summary("Summary of the meeting");
  return n;
}

// The default argument is evaluated at each call, so one case cannot change the node of another.
// Attributes are assigned one by one, so a key given twice keeps its last value.
v1::NodeRecord with(std::initializer_list<std::pair<std::string, v1::PValue>> kv,
                    v1::NodeRecord n = source_node()) {
  for (const auto& [k, v] : kv) (*n.mutable_attributes())[k] = v;
  return n;
}

std::string hex(const std::string& s) { return common::to_hex(s); }

// Folds a result into one string, so a test can state success or the precise failure in a single
// expectation.
std::string citation_outcome(const v1::NodeRecord& n) {
  auto c = project_citation(n, kLocal);
  return c ? "ok" : c.error().display();
}

TEST(PackCitation, DefaultsComeFromTheNode) {
  auto c = project_citation(source_node(), kLocal);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->local_id(), kLocal);
  EXPECT_EQ(hex(c->source_digest()), kSummaryDigest);
  EXPECT_EQ(c->title(), "Meeting notes");
  EXPECT_EQ(c->start_line(), 0u);
  EXPECT_EQ(c->end_line(), 0u);
  EXPECT_EQ(c->spdx_license(), "");
  // Without an explicit licence the citation is marked as inherited and the licence text stays
  // empty.
  EXPECT_TRUE(c->license_inherited());
  EXPECT_EQ(c->source_url(), "");
  // These two fields track presence, so a missing attribute must leave them unset, not set to an
  // empty string.
  EXPECT_FALSE(c->has_repository_revision());
  EXPECT_FALSE(c->has_path());

  // The digest covers the first non-empty of content, summary, name.
  auto no_summary = source_node();
  no_summary.clear_summary();
  EXPECT_EQ(hex(project_citation(no_summary, kLocal)->source_digest()), kNameDigest);
  EXPECT_EQ(
      hex(project_citation(with({{"content", str("full transcript")}}), kLocal)->source_digest()),
      kContentDigest);
  // An empty content string counts as missing and falls through to the summary.
  EXPECT_EQ(hex(project_citation(with({{"content", str("")}}), kLocal)->source_digest()),
            kSummaryDigest);
  // Content of the wrong type is passed over as well, unlike the citation.* texts, where a number
  // is an error.
  EXPECT_EQ(hex(project_citation(with({{"content", num(5)}}), kLocal)->source_digest()),
            kSummaryDigest);
  // With content, summary and name all empty the projection still succeeds and digests the empty
  // input.
  v1::NodeRecord blank;
  blank.set_uuid(B(U(1)));
  EXPECT_EQ(hex(project_citation(blank, kLocal)->source_digest()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");  // b3sum of ""
  // An explicit digest in either case.
  const std::string upper = "EA8F163DB38682925E4491C5E58D4BB3506EF8C14EB78A86E908C5624A67200F";
  // The uppercase text decodes to the same bytes, so it compares equal once written back as
  // lowercase hex.
  EXPECT_EQ(hex(project_citation(with({{"citation.source_digest", str(upper)}}), kLocal)
                    ->source_digest()),
            kHelloDigest);
  // The bad values are 62 digits, 65 digits, 64 characters starting with a pair that is not hex,
  // and a number. A digest has to be a string of exactly 64 hex digits.
  for (const v1::PValue& bad :
       {str(upper.substr(2)), str(upper + "0"), str("zz" + upper.substr(2)), num(1)}) {
    EXPECT_EQ(citation_outcome(with({{"citation.source_digest", bad}})),
              "stored record has an invalid citation.source_digest");
  }
}

TEST(PackCitation, LineRanges) {
  struct Case {
    // An empty optional leaves the attribute off the node altogether, which is not the same input
    // as a stored zero.
    std::optional<v1::PValue> start, end;
    std::string want;  // "ok" or the field named
  };
  // A timestamp passes as a line number: paired with start 1 it gives a valid range.
  v1::PValue ts7;
  ts7.set_timestamp_us(7);
  // Zero on both sides means no range. A side left off acts like zero, so 4 alone fails just as 0
  // to 7 does, and 10 to 5 fails for running backwards. 4294967295 is the largest 32-bit line
  // number and is accepted; 4294967296 is one too many and is blamed on its own field, not on the
  // range.
  const Case cases[] = {
      {num(10), num(5), "citation.line_range"},
      {num(0), num(0), "ok"},
      {num(3), num(3), "ok"},
      {num(1), ts7, "ok"},
      {num(0), num(7), "citation.line_range"},
      {num(4), std::nullopt, "citation.line_range"},
      {std::nullopt, num(4), "citation.line_range"},
      {std::nullopt, std::nullopt, "ok"},
      {num(-1), num(3), "citation.start_line"},
      {num(4294967296), num(3), "citation.start_line"},
      {num(4294967295), num(4294967295), "ok"},
      {str("3"), num(3), "citation.start_line"},
      {num(3), num(-1), "citation.end_line"},
      {num(3), flag(true), "citation.end_line"},
  };
  for (const auto& c : cases) {
    auto n = source_node();
    if (c.start) (*n.mutable_attributes())["citation.start_line"] = *c.start;
    if (c.end) (*n.mutable_attributes())["citation.end_line"] = *c.end;
    auto r = project_citation(n, kLocal);
    const std::string got = r ? "ok" : r.error().display();
    // The values are printed on failure because the cases carry no names.
    EXPECT_EQ(got, c.want == "ok" ? "ok" : "stored record has an invalid " + c.want)
        << c.start.value_or(v1::PValue()).ShortDebugString() << " / "
        << c.end.value_or(v1::PValue()).ShortDebugString();
    // Reading int_value() is enough here, since each start that succeeds in the table is an
    // integer; the timestamp is used only as an end.
    if (r && c.start) {
      EXPECT_EQ(r->start_line(), static_cast<uint32_t>(c.start->int_value()));
    }
  }
}

TEST(PackCitation, Licences) {
  struct Case {
    const char* what;
    v1::NodeRecord node;
    std::string want;  // "spdx|inherited" or the error text
  };
  // The blank test covers Unicode space such as U+3000, yet a licence that passes it is stored
  // with its surrounding spaces. The inherited flag has its type checked only beside an explicit
  // licence: the string "true" fails next to MIT but goes unnoticed without one, where the result
  // is inherited anyway.
  const Case cases[] = {
      {"none", source_node(), "|1"},
      {"blanks count as none", with({{"citation.spdx_license", str(" \t\u3000")}}), "|1"},
      {"explicit, kept untrimmed", with({{"citation.spdx_license", str(" MIT ")}}), " MIT |0"},
      {"explicit and inherited",
       with({{"citation.spdx_license", str("MIT")}, {"citation.license_inherited", flag(true)}}),
       "MIT|1"},
      {"inherited as a string, explicit licence",
       with({{"citation.spdx_license", str("MIT")}, {"citation.license_inherited", str("true")}}),
       "stored record has an invalid citation.license_inherited"},
      {"inherited as a string, no licence", with({{"citation.license_inherited", str("true")}}),
       "|1"},
      {"licence not a string", with({{"citation.spdx_license", num(1)}}),
       "stored record has an invalid citation.spdx_license"},
  };
  for (const auto& c : cases) {
    auto r = project_citation(c.node, kLocal);
    // Licence and flag are joined into one string, so " MIT |0" shows both the untrimmed text and
    // the cleared flag.
    const std::string got =
        r ? r->spdx_license() + "|" + (r->license_inherited() ? "1" : "0") : r.error().display();
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(PackCitation, Texts) {
  auto c = project_citation(with({{"citation.source_url", str("https://example.org/a")},
                                  {"citation.title", str("Minutes")},
                                  {"citation.locator", str("p. 3")},
                                  {"citation.excerpt", str("we agreed")},
                                  {"citation.repository_revision", str("")},
                                  {"citation.path", str("docs/a.md")},
                                  {"citation.media_type", str("text/markdown")},
                                  {"citation.source_author", str("Ann")}}),
                            kLocal);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->source_url(), "https://example.org/a");
  EXPECT_EQ(c->title(), "Minutes");
  EXPECT_EQ(c->locator(), "p. 3");
  EXPECT_EQ(c->excerpt(), "we agreed");
  EXPECT_FALSE(c->has_repository_revision());  // an empty string leaves it absent
  ASSERT_TRUE(c->has_path());
  EXPECT_EQ(c->path(), "docs/a.md");
  EXPECT_EQ(c->media_type(), "text/markdown");
  EXPECT_EQ(c->source_author(), "Ann");
  // The counterpart of the empty revision above: a string with text in it is kept.
  EXPECT_EQ(project_citation(with({{"citation.repository_revision", str("abc123")}}), kLocal)
                ->repository_revision(),
            "abc123");

  // Each of these keys turns a non-string value into an error that names the key, so a wrong type
  // is not mistaken for a missing attribute.
  for (const char* key : {"citation.source_url", "citation.title", "citation.locator",
                          "citation.excerpt", "citation.repository_revision", "citation.path",
                          "citation.media_type", "citation.source_author"}) {
    EXPECT_EQ(citation_outcome(with({{key, num(1)}})),
              std::string("stored record has an invalid ") + key);
  }
  // The first malformed text in order is the one reported.
  EXPECT_EQ(
      citation_outcome(with({{"citation.source_author", num(1)}, {"citation.title", num(1)}})),
      "stored record has an invalid citation.title");
}

TEST(PackEvidence, CarriesTheLicensedSourceText) {
  auto n = with({{"citation.spdx_license", str("CC-BY-4.0")},
                 {"evidence.content", str("hello")},
                 {"citation.media_type", str("text/plain")}});
  auto e = project_evidence(n, kLocal);
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->local_id(), kLocal);
  EXPECT_EQ(e->citation_local_id(), kLocal);
  EXPECT_EQ(e->content(), "hello");
  // The digest is taken over evidence.content, although the node also has a summary that its
  // citation would digest.
  EXPECT_EQ(hex(e->digest()), kHelloDigest);
  EXPECT_EQ(e->media_type(), "text/plain");
  EXPECT_EQ(e->spdx_license(), "CC-BY-4.0");

  // The node's uuid as render_id_bytes prints it: fifteen zero bytes, then 0x61 as decimal 97.
  const std::string uuid_text = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 97]";
  struct Case {
    const char* what;
    v1::NodeRecord node;
    std::string want;
  };
  // A missing or blank licence is reported with the node's id, while a value of the wrong type is
  // reported with the attribute's name. Empty evidence content is an error like missing content;
  // there is no fallback to the summary or the name.
  const Case cases[] = {
      {"no licence", with({{"evidence.content", str("hello")}}),
       "evidence " + uuid_text + " has no explicit SPDX license"},
      {"blank licence",
       with({{"citation.spdx_license", str("  ")}, {"evidence.content", str("hello")}}),
       "evidence " + uuid_text + " has no explicit SPDX license"},
      {"licence not a string",
       with({{"citation.spdx_license", num(1)}, {"evidence.content", str("hello")}}),
       "stored record has an invalid citation.spdx_license"},
      {"empty content",
       with({{"citation.spdx_license", str("MIT")}, {"evidence.content", str("")}}),
       "stored record has an invalid evidence.content"},
      {"no content", with({{"citation.spdx_license", str("MIT")}}),
       "stored record has an invalid evidence.content"},
      {"content not a string",
       with({{"citation.spdx_license", str("MIT")}, {"evidence.content", num(5)}}),
       "stored record has an invalid evidence.content"},
      {"media type not a string",
       with({{"citation.spdx_license", str("MIT")},
             {"evidence.content", str("x")},
             {"citation.media_type", num(1)}}),
       "stored record has an invalid citation.media_type"},
  };
  for (const auto& c : cases) {
    auto r = project_evidence(c.node, kLocal);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kelvarin::graph::pack_export

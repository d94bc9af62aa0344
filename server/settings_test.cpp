/*
 * Checks the shape of the registry, the spellings each parser accepts, and the order in which
 * layers answer a lookup or a display. An in-memory source plays the cluster layer, so a test can
 * change its row or make it fail between two lookups on one Resolver. Environment variables are
 * set through scoped objects that must outlive the lookups depending on them.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "common/testutil/scoped_env.h"

namespace kelvarin::server {
namespace {

using common::testutil::ScopedEnv;

// The replicated settings row as the meta store would return it; `broken` stands for a read or
// decoding failure.
class RowSource : public ClusterSettingsSource {
 public:
  // Tests change this through their own non-const pointer while the Resolver holds the same object
  // as const. It starts without a value, which means a missing row.
  std::optional<std::map<std::string, std::string>> row;
  bool broken = false;
  std::optional<std::map<std::string, std::string>> read_settings() const override {
    // Checked first, so a row that is still set stays hidden until the flag is cleared.
    if (broken) return std::nullopt;
    return row;
  }
};

TEST(SettingsRegistry, ShapeOfTheTable) {
  const auto all = settings_registry();
  // The fixed counts belong together: 48 + 0 + 20 + 22 = 90. A new entry changes the total, one
  // scope count and, if editable, the count of 22.
  EXPECT_EQ(all.size(), 90u);
  std::set<std::string_view> keys;
  size_t editable = 0;
  // One slot per SettingScope enumerator, indexed by ordinal; a fifth scope needs a larger array.
  size_t scopes[4] = {};
  for (const SettingDef& d : all) {
    // A second entry with the same key could never be reached through find_setting.
    EXPECT_TRUE(keys.insert(d.key).second) << "duplicate " << d.key;
    if (d.editable) {
      ++editable;
      // The rule runs one way: editable entries must be cluster-wide, but 26 of the 48
      // cluster-wide ones are not editable.
      EXPECT_EQ(d.scope, SettingScope::cluster_wide) << d.key;
    }
    ++scopes[static_cast<size_t>(d.scope)];
    // Comparing the two conditions catches both an enum without variants and another type that has
    // some.
    EXPECT_EQ(d.value_type == SettingValueType::enum_, !d.variants.empty()) << d.key;
  }
  EXPECT_EQ(editable, 22u);
  EXPECT_EQ(scopes[static_cast<size_t>(SettingScope::cluster_wide)], 48u);
  EXPECT_EQ(scopes[static_cast<size_t>(SettingScope::node_local_runtime)], 0u);
  EXPECT_EQ(scopes[static_cast<size_t>(SettingScope::node_local_startup)], 20u);
  EXPECT_EQ(scopes[static_cast<size_t>(SettingScope::compile_time)], 22u);

  EXPECT_EQ(find_setting("debug_log.max_events")->max, 10000000u);
  EXPECT_EQ(find_setting("Debug_log.max_events"), nullptr);
  EXPECT_EQ(find_setting("debug_log.max_event"), nullptr);
  EXPECT_EQ(category_ordinal("graph.tree_depth_cap"), 11u);
  EXPECT_EQ(category_ordinal("retrieval.ppr.damping"), 5u);
  EXPECT_EQ(label(SettingCategory::MemoryDream), "Memory/Dream");
  EXPECT_EQ(token(SettingValueType::bool_), "bool");
  EXPECT_EQ(unit(SettingValueType::duration_us), "us");
  EXPECT_EQ(unit(SettingValueType::count), "");
}

TEST(SettingsParsing, OverrideTexts) {
  const std::optional<uint64_t> no_u;
  struct U {
    const char* text;
    std::optional<uint64_t> want;
  };
  // The largest uint64_t and the number one above it pin down the exact limit.
  for (const U& c : {U{"+42", 42}, U{"0", 0}, U{"18446744073709551615", UINT64_MAX}, U{"+", no_u},
                     U{"-", no_u}, U{"-1", no_u}, U{" 42", no_u}, U{"42 ", no_u},
                     U{"18446744073709551616", no_u}, U{"", no_u}, U{"4x", no_u}}) {
    EXPECT_EQ(parse_setting_u64(c.text), c.want) << '"' << c.text << '"';
  }
  const std::optional<int64_t> no_i;
  struct I {
    const char* text;
    std::optional<int64_t> want;
  };
  for (const I& c : {I{"-42", -42}, I{"+7", 7}, I{"--42", no_i}, I{"", no_i}, I{"-", no_i},
                     I{"9223372036854775808", no_i}, I{"-9223372036854775808", INT64_MIN}}) {
    EXPECT_EQ(parse_setting_i64(c.text), c.want) << '"' << c.text << '"';
  }
  const std::optional<bool> no_b;
  struct B {
    const char* text;
    std::optional<bool> want;
  };
  // The last row has a two-byte space in front and a three-byte one behind, which exercises
  // multi-byte trimming at both ends.
  for (const B& c : {B{"  TRUE  ", true}, B{"1", true}, B{"0", false}, B{"False", false},
                     B{"yes", no_b}, B{"", no_b}, B{"\u00a0true\u3000", true}}) {
    EXPECT_EQ(parse_setting_bool(c.text), c.want) << '"' << c.text << '"';
  }
  struct F {
    const char* text;
    std::optional<double> want;
  };
  const std::optional<double> no_f;
  // Compared without tolerance, so the parsed value must be the very double the literal gives.
  for (const F& c :
       {F{"1e-3", 0.001}, F{"  0.85 ", 0.85}, F{"-2.5E2", -250.0}, F{".5", 0.5}, F{"5.", 5.0},
        F{"abc", no_f}, F{"0x10", no_f}, F{"1e", no_f}, F{"", no_f}, F{"1 2", no_f}}) {
    EXPECT_EQ(parse_setting_f64(c.text), c.want) << '"' << c.text << '"';
  }
  EXPECT_TRUE(std::isinf(*parse_setting_f64("-Infinity")));
  // NaN is unequal to itself, so it cannot go through the table above.
  EXPECT_TRUE(std::isnan(*parse_setting_f64("NaN")));
}

TEST(Resolver, LayersAndDefaults) {
  auto source = std::make_shared<RowSource>();
  source->row = std::map<std::string, std::string>{{"debug_log.max_events", "5000"},
                                                   {"retrieval.ppr.damping", "0.5"}};
  auto r = Resolver::create(source);
  EXPECT_EQ(r->get_u64("debug_log.max_events", 1), 5000u);
  EXPECT_EQ(r->get_f64("retrieval.ppr.damping", 0.85), 0.5);
  // The result is 9 and not the registry's 86400, which shows that getters use the caller's
  // default.
  EXPECT_EQ(r->get_u64("debug_log.retention_secs", 9), 9u);

  // A node override wins, even one that does not parse: the caller's default, no fall-through.
  r->set_node("debug_log.max_events", "700");
  EXPECT_EQ(r->get_u64("debug_log.max_events", 1), 700u);
  r->set_node("debug_log.max_events", "lots");
  EXPECT_EQ(r->get_u64("debug_log.max_events", 1), 1u);
  r->clear_node("debug_log.max_events");
  // Clearing a key that was never set must do nothing.
  r->clear_node("never.set");
  EXPECT_EQ(r->get_u64("debug_log.max_events", 1), 5000u);

  // A failing meta read or a missing row is no cluster override.
  source->broken = true;
  EXPECT_FALSE(r->cluster_override("debug_log.max_events"));
  EXPECT_EQ(r->get_u64("debug_log.max_events", 1), 1u);
  source->broken = false;
  source->row.reset();
  EXPECT_FALSE(r->cluster_override("debug_log.max_events"));
}

TEST(Resolver, DisplaySources) {
  ScopedEnv timeout("KELVARIN_LLM_TIMEOUT_SECS", "45");
  ScopedEnv mode("KELVARIN_LLM_STRUCTURED_MODE", "");
  auto r = Resolver::create(nullptr);
  const SettingDef& timeout_def = *find_setting("llm.request_timeout_secs");
  EXPECT_EQ(r->resolve_display(timeout_def),
            (std::pair<std::string, std::string_view>{"45", "env"}));
  // An empty variable shows the default.
  EXPECT_EQ(r->resolve_display(*find_setting("llm.structured_mode")),
            (std::pair<std::string, std::string_view>{"default", "default"}));
  // Display does not parse, so even text that is no number is shown and wins over the variable.
  r->set_node("llm.request_timeout_secs", "x");
  EXPECT_EQ(r->resolve_display(timeout_def),
            (std::pair<std::string, std::string_view>{"x", "node_override"}));

  auto source = std::make_shared<RowSource>();
  source->row = std::map<std::string, std::string>{{"llm.request_timeout_secs", "60"}};
  // The variable still holds 45 here, so the result proves that the cluster layer comes before the
  // environment.
  auto rc = Resolver::create(source);
  EXPECT_EQ(rc->resolve_display(timeout_def),
            (std::pair<std::string, std::string_view>{"60", "cluster_override"}));
  // The getters never read the environment.
  EXPECT_EQ(Resolver::create(nullptr)->get_u64("llm.request_timeout_secs", 3), 3u);
}

// Without overrides or variables a node shows the live settings' own defaults, which stand for
// the start-up values (the boot defaults of the configuration catalog: 120 s and json_schema),
// not those values themselves.
TEST(Resolver, LiveLanguageModelSettingsDefaultToTheStartUpValues) {
  // Set to empty text so that values from the surrounding environment cannot show up with the
  // source "env".
  ScopedEnv timeout("KELVARIN_LLM_TIMEOUT_SECS", "");
  ScopedEnv mode("KELVARIN_LLM_STRUCTURED_MODE", "");
  auto r = Resolver::create(nullptr);
  using Shown = std::pair<std::string, std::string_view>;
  EXPECT_EQ(r->resolve_display(*find_setting("llm.request_timeout_secs")), (Shown{"0", "default"}));
  EXPECT_EQ(r->resolve_display(*find_setting("llm.structured_mode")),
            (Shown{"default", "default"}));
}

}  // namespace
}  // namespace kelvarin::server

#include "app/config_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config_cmd.h"
#include "app/settings_catalog.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "common/testutil/scoped_env.h"

namespace kelvarin::app::config_file {
namespace {

using common::testutil::ScopedEnv;

// Every variable the catalog names, and the ones that locate the file, start unset.
class ConfigFileTest : public testing::Test {
 protected:
  ConfigFileTest() {
    for (const catalog::Setting& s : catalog::settings()) {
      if (s.env) clear(std::string(*s.env));
    }
    for (const char* v : {"KELVARIN_CONFIG", "XDG_CONFIG_HOME", "HOME"}) clear(v);
  }
  void clear(const std::string& name) {
    names_.push_back(std::make_unique<std::string>(name));
    envs_.push_back(std::make_unique<ScopedEnv>(names_.back()->c_str(), std::nullopt));
  }
  std::string file(std::string_view text) {
    const std::string path = tmp_.sub("config.yaml");
    common::testutil::write_file(path, text);
    return path;
  }
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  common::TempDir tmp_{"kv-config"};

 private:
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries_of(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  Entries out;
  if (parsed) {
    for (const Entry& e : *parsed) out.emplace_back(e.key, e.value);
  }
  return out;
}

TEST(ConfigParse, SectionsIndentationAndValues) {
  struct Case {
    std::string text;
    Entries want;
  };
  const Case cases[] = {
      {"enrich:\n  lanes: 8\nllm:\n  timeout_secs: 30\n",
       {{"enrich.lanes", "8"}, {"llm.timeout_secs", "30"}}},
      // Windows line ends and a last line without a line end.
      {"enrich:\r\n  lanes: 8\r\nllm:\r\n  timeout_secs: 30",
       {{"enrich.lanes", "8"}, {"llm.timeout_secs", "30"}}},
      // Tabs count as indentation like spaces.
      {"enrich:\n\tlanes: 8\n", {{"enrich.lanes", "8"}}},
      {"split:\n  quiesce:\n    poll_ms: 50\n  other: 1\n",
       {{"split.quiesce.poll_ms", "50"}, {"split.other", "1"}}},
      {"enrich.lanes: 8\nenrich:\n  lanes: 9\n", {{"enrich.lanes", "8"}, {"enrich.lanes", "9"}}},
      // A section line may carry a comment; comments and blank lines are skipped.
      {"# head\n\nenrich:   # the pipeline\n  # note\n  lanes:8\n", {{"enrich.lanes", "8"}}},
      {"prompts:\n  dir: \"/tmp/a #b\"\n", {{"prompts.dir", "/tmp/a #b"}}},
      {"prompts:\n  dir: /tmp/a #b\n", {{"prompts.dir", "/tmp/a"}}},
      {"prompts:\n  dir: /tmp/a#b\n", {{"prompts.dir", "/tmp/a#b"}}},
      {"a: \"x\\\"y\\\\z\\n\" trailing\n", {{"a", "x\"y\\zn"}}},
      {"a: \"unterminated\n", {{"a", "unterminated"}}},
      {"a: 'single'\n", {{"a", "'single'"}}},
      {"cluster:\n  peers: 0=http://a:1,1=http://b:2\n",
       {{"cluster.peers", "0=http://a:1,1=http://b:2"}}},
      // A byte order mark opening the file is no part of the first key; one elsewhere is text.
      {"\xEF\xBB\xBF" "enrich:\n  lanes: 8\n", {{"enrich.lanes", "8"}}},
      {"\xEF\xBB\xBF" "enrich.lanes: 8\n", {{"enrich.lanes", "8"}}},
      {"a: 1\n\xEF\xBB\xBF" "b: 2\n", {{"a", "1"}, {"\xEF\xBB\xBF" "b", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(entries_of(c.text), c.want) << c.text;
}

TEST(ConfigParse, FirstBadLineIsReported) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a: 1\n\n# c\nb: 2\n  no colon \"here\"\n",
       "line 5: expected `key: value`, got \"no colon \\\"here\\\"\""},
      {"a: 1\n: 2\n", "line 2: empty key"},
      {"a: 1\r\nbad\r\n", "line 2: expected `key: value`, got \"bad\""},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Every entry carries the names of its open sections: one long section name over many short
// lines would make the entries many times larger than the file (here 256 MiB from 88 KiB, and
// tens of GiB from a file within the size limit).
TEST(ConfigParse, KeysMayNotOutgrowTheFile) {
  std::string text(64 << 10, 's');
  text += ":\n";
  for (int i = 0; i < 4096; ++i) text += " x: 1\n";
  auto r = parse(text);
  ASSERT_FALSE(r) << r->size() << " entries";
  EXPECT_EQ(r.error(), "line 17: the keys of the file add up to more than 1048576 bytes");
}

TEST_F(ConfigFileTest, PlanAgainstCatalogAndEnvironment) {
  struct Case {
    std::string text;
    std::vector<std::string> applied;  // "VAR=value"
  };
  const Case cases[] = {
      {"enrich:\n  batch_disable: no\n", {"KELVARIN_ENRICH_BATCH_DISABLE=true"}},
      {"enrich:\n  batch_disable: False\n", {"KELVARIN_ENRICH_BATCH_DISABLE=true"}},
      {"enrich:\n  batch_disable: 0\n", {}},
      {"enrich:\n  batch_disable: false\n", {}},
      {"enrich:\n  batch_disable: \"\"\n", {}},
      {"enrich:\n  lanes: 32\n", {}},
      {"enrich:\n  lanes: 032\n", {"KELVARIN_ENRICH_LANES=032"}},
      {"enrich:\n  lanes: lots\n", {"KELVARIN_ENRICH_LANES=lots"}},
      // A key given twice: both lines apply, so the later value stays...
      {"enrich:\n  lanes: 8\nenrich.lanes: 9\n",
       {"KELVARIN_ENRICH_LANES=8", "KELVARIN_ENRICH_LANES=9"}},
      // ...while a later line that asks for the default or the flag off is skipped like any
      // such line: it takes nothing back, and the earlier value stays applied.
      {"enrich:\n  lanes: 8\nenrich.lanes: 32\n", {"KELVARIN_ENRICH_LANES=8"}},
      {"enrich:\n  lanes: 8\n  lanes: \"\"\n", {"KELVARIN_ENRICH_LANES=8"}},
      {"enrich:\n  lanes: 8\n  group_prefix: acme\n  lanes: 32\n",
       {"KELVARIN_ENRICH_LANES=8", "KELVARIN_ENRICH_GROUP_PREFIX=acme"}},
      {"enrich:\n  batch_disable: yes\n  batch_disable: false\n",
       {"KELVARIN_ENRICH_BATCH_DISABLE=true"}},
      {"enrich:\n  batch_disable: 0\n  batch_disable: yes\n",
       {"KELVARIN_ENRICH_BATCH_DISABLE=true"}},
  };
  for (const Case& c : cases) {
    const ConfigPlan p = plan(*parse(c.text));
    std::vector<std::string> got;
    for (const auto& a : p.apply) got.push_back(a.var + "=" + a.value);
    EXPECT_EQ(got, c.applied) << c.text;
  }
  const ConfigPlan p = plan(*parse("cluster:\n  listen: 1.2.3.4:5\n  nope: 1\nzzz: 2\n"));
  EXPECT_EQ(p.serve_flag_only, std::vector<std::string>{"cluster.listen"});
  EXPECT_EQ(p.not_in_catalog, (std::vector<std::string>{"cluster.nope", "zzz"}));
}

TEST_F(ConfigFileTest, EnvironmentWinsOverTheFile) {
  const std::string path = file("enrich:\n  lanes: 8\n  group_prefix: acme\n");
  {
    ScopedEnv lanes("KELVARIN_ENRICH_LANES", "4");
    auto r = load_and_apply(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "config: loaded " + path + " (1 setting(s) applied, 1 already set by env)");
    EXPECT_EQ(env("KELVARIN_ENRICH_LANES"), "4");
    EXPECT_EQ(env("KELVARIN_ENRICH_GROUP_PREFIX"), "acme");
  }
  {
    ScopedEnv lanes("KELVARIN_ENRICH_LANES", "");  // present but empty: the file applies
    auto r = load_and_apply(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(env("KELVARIN_ENRICH_LANES"), "8");
  }
}

TEST_F(ConfigFileTest, FindingTheFile) {
  // Named and missing.
  auto r = load_and_apply(tmp_.sub("missing.yaml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "config file " + tmp_.sub("missing.yaml") +
                           " does not exist (named via --config or KELVARIN_CONFIG). Remove the "
                           "flag to use env + defaults, or point it at a real file.");
  {
    ScopedEnv named("KELVARIN_CONFIG", tmp_.sub("also-missing.yaml"));
    r = load_and_apply(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("also-missing.yaml does not exist"), std::string::npos);
  }
  // Searched: XDG_CONFIG_HOME, else HOME/.config, else .config; an empty variable is ignored.
  {
    ScopedEnv named("KELVARIN_CONFIG", "");
    ScopedEnv home("HOME", tmp_.path());
    r = load_and_apply(std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "config: no config file found (searched: " + tmp_.path() +
                      "/.config/kelvarin/config.yaml); using env + defaults");
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp_.sub("xdg"));
    EXPECT_EQ(searched_path(), tmp_.sub("xdg") + "/kelvarin/config.yaml");
  }
  EXPECT_EQ(searched_path(), ".config/kelvarin/config.yaml");

  // Unreadable: a directory, bytes that are not UTF-8.
  r = load_and_apply(tmp_.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot read config file " + tmp_.path() + ": ")) << r.error();
  r = load_and_apply(file("a: \xff\n"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot read config file ")) << r.error();
  // Too long: a file far larger than any configuration, and a device that never ends.
  for (const std::string& endless : {file(std::string(2 << 20, '#')), std::string("/dev/zero")}) {
    r = load_and_apply(endless);
    ASSERT_FALSE(r) << endless;
    EXPECT_EQ(r.error(),
              "cannot read config file " + endless + ": the file is larger than 1048576 bytes");
  }

  // A malformed line changes nothing, not even the lines before it.
  r = load_and_apply(file("enrich:\n  lanes: 8\noops\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "config file " + tmp_.sub("config.yaml") +
                           ": line 3: expected `key: value`, got \"oops\"");
  EXPECT_FALSE(env("KELVARIN_ENRICH_LANES"));
}

// What `config export` writes is read back by the file reader: the settings set in the
// environment at export time come back, the serve-only ones are warned about.
TEST_F(ConfigFileTest, ExportReadsBack) {
  std::string text;
  {
    ScopedEnv lanes("KELVARIN_ENRICH_LANES", "8");
    ScopedEnv batch("KELVARIN_ENRICH_BATCH_DISABLE", "0");
    ScopedEnv prompts("KELVARIN_PROMPTS_DIR", "/srv/p \"q\" \\r #x");
    text = config_cmd::render_export().value();
  }
  const std::string path = file(text);
  testing::internal::CaptureStderr();
  auto r = load_and_apply(path);
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "config: loaded " + path + " (3 setting(s) applied)");
  EXPECT_EQ(env("KELVARIN_ENRICH_LANES"), "8");
  EXPECT_EQ(env("KELVARIN_ENRICH_BATCH_DISABLE"), "true");
  EXPECT_EQ(env("KELVARIN_PROMPTS_DIR"), "/srv/p \"q\" \\r #x");
  std::string want_warnings;
  for (const char* key :
       {"cluster.data_dir", "cluster.listen", "cluster.owner_shards", "cluster.custodian_pubkey",
        "cluster.ui_listen", "cluster.ui_enabled", "cluster.auto_balance", "cluster.tls_mode"}) {
    want_warnings += std::string("config: warning: ") + key + " in " + path +
                     " has no env var and cannot be set from a file (it is a serve flag) — "
                     "ignored\n";
  }
  EXPECT_EQ(warnings, want_warnings);
}

// A value exported is read back as itself, whatever characters it holds, or the export is refused:
// a line break written inside the quotes would end the value there and make the rest of it a line
// of its own, read as another setting.
TEST_F(ConfigFileTest, ExportedValuesReadBackUnchanged) {
  const char* const readable[] = {
      "a\"b\\c",
      "\"",
      "\\",
      "ends with a backslash\\",
      "\\\"",
      "  spaces around  ",
      "#not a comment",
      "/tmp/a #b",
      "key: value",
      "'single'",
      "true",
      "false",
      "False",
      "1.5",
      "...",
      "tab\tand\rreturn",
      "\r",
      "\x1b[2J\x7f",
      "\u00e9\u2014\u65e5 \u00a0nbsp\u2028ls\u0085nel",
  };
  for (const char* value : readable) {
    std::string text;
    {
      ScopedEnv prompts("KELVARIN_PROMPTS_DIR", value);
      auto exported = config_cmd::render_export();
      ASSERT_TRUE(exported) << exported.error();
      text = *exported;
    }
    auto entries = parse(text);
    ASSERT_TRUE(entries) << entries.error();
    const ConfigPlan p = plan(*entries);
    ASSERT_EQ(p.apply.size(), 1u) << value;
    EXPECT_EQ(p.apply[0].var, "KELVARIN_PROMPTS_DIR");
    EXPECT_EQ(p.apply[0].value, value);
    EXPECT_TRUE(p.not_in_catalog.empty()) << value;
  }
  // A line break is refused, naming the setting, wherever it stands in the value.
  for (const char* value : {"/srv/p\nenrich.lanes: 999", "\n", "a\r\n", "trailing\n"}) {
    ScopedEnv lanes("KELVARIN_ENRICH_LANES", "8");
    ScopedEnv prompts("KELVARIN_PROMPTS_DIR", value);
    auto exported = config_cmd::render_export();
    ASSERT_FALSE(exported) << testing::PrintToString(std::string(value));
    EXPECT_EQ(exported.error(),
              "the value of prompts.dir (KELVARIN_PROMPTS_DIR) holds a line break, which a "
              "configuration file value cannot hold; nothing was written");
  }
}

TEST_F(ConfigFileTest, DefaultExportAppliesNothing) {
  const std::string path = file(config_cmd::render_export().value());
  testing::internal::CaptureStderr();
  auto r = load_and_apply(path);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "config: loaded " + path + " (0 setting(s) applied)");
  for (const catalog::Setting& s : catalog::settings()) {
    if (s.env) {
      EXPECT_FALSE(env(std::string(*s.env).c_str())) << *s.env;
    }
  }
}

}  // namespace
}  // namespace kelvarin::app::config_file

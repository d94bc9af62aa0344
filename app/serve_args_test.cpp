#include "app/serve_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/testutil/scoped_env.h"

namespace kelvarin::app {
namespace {

using common::testutil::ScopedEnv;

// The identity variables start unset in every test.
class ServeArgsTest : public testing::Test {
 protected:
  ScopedEnv node_id_{"KELVARIN_NODE_ID", std::nullopt};
  ScopedEnv peers_{"KELVARIN_PEERS", std::nullopt};
  ScopedEnv meta_{"KELVARIN_META_MEMBERS", std::nullopt};
};

std::vector<std::string> base(std::vector<std::string> more = {}) {
  std::vector<std::string> v{"--data-dir", "/d", "--listen", "0.0.0.0:50051"};
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

TEST_F(ServeArgsTest, Defaults) {
  auto a = ServeArgs::parse(base());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->data_dir, "/d");
  EXPECT_EQ(a->listen.to_string(), "0.0.0.0:50051");
  ASSERT_TRUE(a->ui_listen);
  EXPECT_EQ(a->ui_listen->to_string(), "127.0.0.1:8080");
  EXPECT_FALSE(a->cluster.tls);
  EXPECT_FALSE(a->cluster_flags_present());
  EXPECT_FALSE(a->minimal);
}

TEST_F(ServeArgsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {base({"--listen", "localhost:50051"}),
       "invalid --listen address \"localhost:50051\": invalid socket address syntax"},
      {base({"--ui-listen", "1.2.3.4"}),
       "invalid --ui-listen address \"1.2.3.4\": invalid socket address syntax"},
      {base({"--listen"}), "--listen requires a value"},
      {{"--data-dir", "--listen", "x"}, "unknown argument 'x'"},
      {base({"--data-dir=/e"}), "unknown argument '--data-dir=/e'"},
      {base({"--help"}), "unknown argument '--help'"},
      {base({"--node-id", "-1"}), "invalid --node-id \"-1\""},
      {base({"--node-id", "18446744073709551616"}), "invalid --node-id \"18446744073709551616\""},
      {base({"--owner-shards", "-1"}), "invalid --owner-shards \"-1\""},
      {base({"--owner-shards", "4294967296"}), "invalid --owner-shards \"4294967296\""},
      {base({"--tls", "auto", "--tls-key", "k"}),
       "--tls auto mints its own certificates; --tls-cert/--tls-key are for --tls manual"},
      {base({"--tls-cert", "c"}),
       "--tls-accept-first/--tls-cert/--tls-key/--tls-ca need --tls auto|manual"},
      {base({"--tls", "off", "--tls-accept-first"}),
       "--tls-accept-first/--tls-cert/--tls-key/--tls-ca need --tls auto|manual"},
      {base({"--tls", "manual", "--tls-key", "k"}), "--tls manual requires --tls-cert"},
      {base({"--tls", "manual", "--tls-cert", "c"}), "--tls manual requires --tls-key"},
      {base({"--tls", "AUTO"}), "--tls must be auto|manual|off, got \"AUTO\""},
      {base({"--peers", "0=a,x"}), "peer 'x' is not 'node_id=addr'"},
      {base({"--peers", " 1=a"}), "peer id ' 1' is not a u64"},
      {base({"--meta-members", "1,a"}), "meta member 'a' is not a u64"},
      {base({"--custodian-pubkey", std::string(63, 'a')}),
       "custodian pubkey must be 64 hex chars (32 bytes), got 63"},
      {base({"--custodian-pubkey", "0x" + std::string(62, 'a')}),
       "custodian pubkey must be 64 hex chars (32 bytes), got 62"},
      {base({"--custodian-pubkey", "aa+a" + std::string(60, 'a')}),
       "custodian pubkey has a non-hex byte at position 1"},
      {base({"--custodian-pubkey", "0X" + std::string(62, 'a')}),
       "custodian pubkey has a non-hex byte at position 0"},
      {{"--listen", "127.0.0.1:1"}, "--data-dir is required"},
      {{"--data-dir", "", "--listen", "127.0.0.1:1"},
       "--data-dir must name a directory, got an empty path"},
      // The later value is the one checked.
      {{"--data-dir", "/d", "--data-dir", "", "--listen", "127.0.0.1:1"},
       "--data-dir must name a directory, got an empty path"},
      {{"--data-dir", "/d"}, "--listen is required"},
      // The refusal is reported before the missing options.
      {{"--peers", "0=a,1=b", "--node-id", "7"},
       "node id 7 is not in the peer list [0, 1] — this node cannot be addressed by the cluster "
       "(check KELVARIN_NODE_ID against KELVARIN_PEERS). Refusing to boot."},
  };
  for (const Case& c : cases) {
    auto a = ServeArgs::parse(c.args);
    ASSERT_FALSE(a) << testing::PrintToString(c.args);
    EXPECT_EQ(a.error(), c.error) << testing::PrintToString(c.args);
  }
}

TEST_F(ServeArgsTest, LaterOptionsWin) {
  auto a = ServeArgs::parse(base({"--ui-listen", "127.0.0.1:9000", "--no-ui"}));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ui_listen);
  a = ServeArgs::parse(base({"--no-ui", "--ui-listen", "127.0.0.1:9000"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ui_listen->to_string(), "127.0.0.1:9000");
  a = ServeArgs::parse(base({"--listen", "[::1]:7", "--owner-shards", "+3"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->listen.to_string(), "[::1]:7");
  EXPECT_EQ(a->cluster.owner_shards, 3u);
}

TEST_F(ServeArgsTest, TransportSecurityModes) {
  auto a = ServeArgs::parse(
      base({"--tls-san", "a,,b", "--tls-san", "c", "--tls", "auto", "--tls-ca", "ca.pem"}));
  ASSERT_TRUE(a) << a.error();
  const auto* tls = std::get_if<TlsAuto>(&*a->cluster.tls);
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->sans, (std::vector<std::string>{"a", "b", "c"}));

  a = ServeArgs::parse(base({"--tls-san", "a"}));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->cluster.tls);

  a = ServeArgs::parse(
      base({"--tls", "manual", "--tls-cert", "c", "--tls-key", "k", "--tls-accept-first"}));
  ASSERT_TRUE(a) << a.error();
  const auto* manual = std::get_if<TlsManual>(&*a->cluster.tls);
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(manual->cert, "c");
  EXPECT_FALSE(manual->ca);
}

TEST_F(ServeArgsTest, IdentityFromTheEnvironment) {
  ScopedEnv peers("KELVARIN_PEERS", "0=http://a:1,1=http://b:1");
  {
    ScopedEnv id("KELVARIN_NODE_ID", "1");
    auto a = ServeArgs::parse(base());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->cluster.peers.size(), 2u);
    EXPECT_EQ(a->cluster.node_id, 1u);
    EXPECT_EQ(a->cluster.meta_members, (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(a->cluster_flags_present());
  }
  {
    auto a = ServeArgs::parse(base());
    ASSERT_FALSE(a);
    EXPECT_TRUE(
        a.error().starts_with("cluster peers are configured (2 peer(s)) but this node's id "
                              "did not resolve — set KELVARIN_NODE_ID"))
        << a.error();
  }
  {
    ScopedEnv id("KELVARIN_NODE_ID", "7");
    auto a = ServeArgs::parse(base());
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("node id 7 is not in the peer list [0, 1]"), std::string::npos);
  }
  {
    // The options make the variables irrelevant, even a variable that is not a number.
    ScopedEnv id("KELVARIN_NODE_ID", "abc");
    auto a = ServeArgs::parse(base({"--node-id", "5", "--peers", "5=x"}));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->cluster.peers, (std::vector<std::pair<uint64_t, std::string>>{{5, "x"}}));
  }
}

TEST_F(ServeArgsTest, NodeIdVariable) {
  {
    ScopedEnv id("KELVARIN_NODE_ID", "");
    auto a = ServeArgs::parse(base());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->cluster.node_id);
  }
  {
    ScopedEnv id("KELVARIN_NODE_ID", "x1");
    auto a = ServeArgs::parse(base());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "invalid KELVARIN_NODE_ID \"x1\"");
  }
  {
    // A node id alone passes: the node shape is decided later.
    auto a = ServeArgs::parse(base({"--node-id", "3"}));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->cluster_flags_present());
  }
}

TEST(ExtractConfigFlag, TakesTheLastPathAndKeepsTheRest) {
  auto r = extract_config_flag(
      std::vector<std::string>{"--config", "a", "--x", "--config", "--y", "--config=z"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "--y");
  EXPECT_EQ(r->second, (std::vector<std::string>{"--x", "--config=z"}));
  r = extract_config_flag(std::vector<std::string>{"--data-dir", "d", "--config"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "--config requires a value");
}

TEST(ClusterConfigParsers, PeersMembersAndShardCount) {
  auto peers = ClusterConfig::parse_peers("0=a:1,,1=x=y,+7=,");
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers,
            (std::vector<std::pair<uint64_t, std::string>>{{0, "a:1"}, {1, "x=y"}, {7, ""}}));
  EXPECT_TRUE(ClusterConfig::parse_peers("")->empty());
  EXPECT_FALSE(ClusterConfig::parse_peers("18446744073709551616=a"));
  EXPECT_EQ(*ClusterConfig::parse_meta_members("3,1,3"), (std::vector<uint64_t>{3, 1, 3}));
  EXPECT_TRUE(ClusterConfig::parse_meta_members(",,")->empty());
  auto key = ClusterConfig::parse_custodian_pubkey("0x" + std::string(62, 'A') + "0f");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[31], 0x0f);

  ClusterConfig c;
  c.owner_shards = 4;
  EXPECT_EQ(c.owner_shard_count(), 4u);
  c.owner_shards = 0;
  EXPECT_EQ(c.owner_shard_count(), 1u);
  c.meta_members = {0};
  c.peers = {{0, "a"}, {1, "b"}, {2, "c"}};
  EXPECT_EQ(c.owner_shard_count(), 3u);
  c.peers.clear();
  EXPECT_EQ(c.owner_shard_count(), 1u);
}

TEST(SocketAddrTest, LoopbackAndForms) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
    bool loopback;
    std::string shown = "";  // to_string(), when it differs from the text
  };
  const Case cases[] = {
      {"127.0.0.1:1", true, true},
      {"127.9.9.9:1", true, true},
      {"[::1]:1", true, true},
      {"[::ffff:127.0.0.1]:1", true, true},
      {"0.0.0.0:1", true, false},
      {"[::]:1", true, false},
      {"10.1.2.3:7000", true, false},
      {"127.0.0.1", false, false},
      {"127.0.0.1:0", true, true},
      {"127.0.0.1:65535", true, true},
      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:99999", false, false},
      {"127.0.0.1:4294967376", false, false},  // 2^32 + 80
      // Leading zeros are the same port, whatever their number.
      {"127.0.0.1:080", true, true, "127.0.0.1:80"},
      {"127.0.0.1:000080", true, true, "127.0.0.1:80"},
      {"[::1]:0000000000065535", true, true, "[::1]:65535"},
      {"127.0.0.1:00065536", false, false},
      {"::1:80", false, false},
      {"[::1]80", false, false},
      {"[::1]", false, false},
      {"[127.0.0.1]:80", false, false},
      {"127.0.0.1:+1", false, false},
      {"localhost.:80", false, false},
      {"127.0.0.1.:80", false, false},
      // A NUL ends the text the system would read, not the address.
      {"127.0.0.1\0junk:80"s, false, false},
      {"127.0.0.1\0:80"s, false, false},
      {"[::1\0junk]:80"s, false, false},
      {"127.0.0.1:80\0"s, false, false},
  };
  for (const Case& c : cases) {
    const std::string shown_text = testing::PrintToString(c.text);
    auto a = SocketAddr::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << shown_text;
    if (a) {
      EXPECT_EQ(a->is_loopback(), c.loopback) << shown_text;
      EXPECT_EQ(a->to_string(), c.shown.empty() ? c.text : c.shown) << shown_text;
    }
  }
}

}  // namespace
}  // namespace kelvarin::app

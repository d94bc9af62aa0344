/*
 * Turns the words after `serve`, together with the cluster identity variables, into one ServeArgs
 * or the text of the first error found. extract_config_flag runs first and takes out --config,
 * which parse would refuse as unknown; run_serve loads the configuration file between the two
 * calls. parse then works in stages: it reads the options, settles the TLS mode, fills identity
 * fields still empty from the environment, checks the peer list against the node id, and last
 * demands the required options. Each stage relies on the fields the earlier ones filled.
 */
#include "app/serve_args.h"

#include <fmt/core.h>

#include <cstdlib>

#include "common/env.h"
#include "common/text.h"

namespace kelvarin::app {
namespace {

// A variable counts when it is present, valid text and non-empty.
std::optional<std::string> identity_var(const char* name) {
  std::optional<std::string> v = common::env::text(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Only the ids are shown, not the addresses: peers 1 and 2 give "[1, 2]", and an empty list gives
// "[]".
std::string join_ids(const std::vector<std::pair<uint64_t, std::string>>& peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(peers[i].first);
  }
  return out + "]";
}

}  // namespace

// Splits off the configuration path and keeps the other words in their order: {"--minimal",
// "--config", "a", "--no-ui"} gives the path "a" and {"--minimal", "--no-ui"}. When --config is
// repeated the last path wins, and without it the path is nullopt.
std::expected<std::pair<std::optional<std::string>, std::vector<std::string>>, std::string>
extract_config_flag(std::span<const std::string> args) {
  std::optional<std::string> path;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--config requires a value"));
      path = args[++i];
      continue;
    }
    rest.push_back(args[i]);
  }
  return std::make_pair(std::move(path), std::move(rest));
}

// On a parsed value this also covers identity that came from the environment, because parse stores
// it in the same fields. The TLS, custodian, shard and balance settings do not count as cluster
// flags here.
bool ServeArgs::cluster_flags_present() const {
  return cluster.node_id.has_value() || !cluster.peers.empty() || !cluster.meta_members.empty();
}

std::expected<ServeArgs, std::string> ServeArgs::parse(std::span<const std::string> args) {
  ServeArgs out;
  auto ui_default = SocketAddr::parse(DEFAULT_UI_LISTEN);
  // The text is a constant of the program, not input, so a failure here is a programming error and
  // no message is returned.
  if (!ui_default) std::abort();  // "DEFAULT_UI_LISTEN is a valid socket address"
  out.ui_listen = *ui_default;

  std::optional<std::string> data_dir;
  std::optional<SocketAddr> listen;
  std::optional<std::string> tls_mode;
  bool accept_first = false;
  std::vector<std::string> sans;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> tls_ca;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& opt = args[i];
    // Takes the next word whatever it looks like, even one that starts with dashes. It moves the
    // loop's own index, so the loop goes on after the value, while opt still refers to the
    // option's name for the message.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} requires a value", opt));
      return args[++i];
    };
    // Builds on value, so a missing word is reported before a malformed address.
    auto address = [&](std::string_view what) -> std::expected<SocketAddr, std::string> {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto a = SocketAddr::parse(*v);
      if (!a) {
        return std::unexpected(fmt::format("invalid {} address {}: {}", what,
                                           common::quote_for_terminal(*v), a.error()));
      }
      return *a;
    };

    if (opt == "--data-dir") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      data_dir = *v;
    } else if (opt == "--listen") {
      auto a = address("--listen");
      if (!a) return std::unexpected(a.error());
      listen = *a;
    } else if (opt == "--node-id") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto id = common::env::parse_u64(*v);
      if (!id)
        return std::unexpected(fmt::format("invalid --node-id {}", common::quote_for_terminal(*v)));
      out.cluster.node_id = *id;
    } else if (opt == "--peers") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto peers = ClusterConfig::parse_peers(*v);
      if (!peers) return std::unexpected(peers.error());
      out.cluster.peers = std::move(*peers);
    } else if (opt == "--meta-members") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto members = ClusterConfig::parse_meta_members(*v);
      if (!members) return std::unexpected(members.error());
      out.cluster.meta_members = std::move(*members);
    } else if (opt == "--owner-shards") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto n = common::env::parse_u64(*v);
      // The range is checked before the cast below, which would otherwise wrap: 4294967296 would
      // become 0.
      if (!n || *n > UINT32_MAX) {
        return std::unexpected(
            fmt::format("invalid --owner-shards {}", common::quote_for_terminal(*v)));
      }
      out.cluster.owner_shards = static_cast<uint32_t>(*n);
    } else if (opt == "--ui-listen") {
      auto a = address("--ui-listen");
      if (!a) return std::unexpected(a.error());
      out.ui_listen = *a;
    } else if (opt == "--no-ui") {
      // Options apply in order, so a later --ui-listen turns the page on again, and a later
      // --no-ui drops an address given before it.
      out.ui_listen.reset();
    } else if (opt == "--minimal") {
      out.minimal = true;
    } else if (opt == "--no-auto-balance") {
      out.cluster.no_auto_balance = true;
    } else if (opt == "--tls") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      tls_mode = *v;
    } else if (opt == "--tls-accept-first") {
      accept_first = true;
    } else if (opt == "--tls-san") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      size_t start = 0;
      // Empty pieces are dropped and repeated options add to the same list: "a,,b" yields "a" and
      // "b". After the last piece start becomes size + 1, which is what ends a loop that runs
      // while start <= size.
      while (start <= v->size()) {
        const size_t comma = v->find(',', start);
        std::string piece =
            v->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? v->size() + 1 : comma + 1;
        if (!piece.empty()) sans.push_back(std::move(piece));
      }
    } else if (opt == "--tls-cert") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      tls_cert = *v;
    } else if (opt == "--tls-key") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      tls_key = *v;
    } else if (opt == "--tls-ca") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      tls_ca = *v;
    } else if (opt == "--custodian-pubkey") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto key = ClusterConfig::parse_custodian_pubkey(*v);
      if (!key) return std::unexpected(key.error());
      out.cluster.custodian_pubkey = *key;
    } else if (opt == "--custodian-key") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out.cluster.custodian_key = *v;
    } else {
      return std::unexpected(
          fmt::format("unknown argument '{}'", common::escape_for_terminal(opt)));
    }
  }

  // Transport security: refuse options that the chosen mode would silently ignore.
  if (!tls_mode || *tls_mode == "off") {
    if (accept_first || tls_cert || tls_key || tls_ca) {
      return std::unexpected(
          std::string("--tls-accept-first/--tls-cert/--tls-key/--tls-ca need --tls auto|manual"));
    }
  } else if (*tls_mode == "auto") {
    if (tls_cert || tls_key) {
      return std::unexpected(std::string(
          "--tls auto mints its own certificates; --tls-cert/--tls-key are for --tls manual"));
    }
    out.cluster.tls = TlsAuto{std::move(sans), accept_first};
  } else if (*tls_mode == "manual") {
    if (!tls_cert) return std::unexpected(std::string("--tls manual requires --tls-cert"));
    if (!tls_key) return std::unexpected(std::string("--tls manual requires --tls-key"));
    // The CA stays optional: without --tls-ca an empty optional is stored.
    out.cluster.tls = TlsManual{*tls_cert, *tls_key, tls_ca};
  } else {
    return std::unexpected(fmt::format("--tls must be auto|manual|off, got {}",
                                       common::quote_for_terminal(*tls_mode)));
  }

  // Cluster identity from the environment.
  if (!out.cluster.node_id) {
    // The variable is read only when --node-id was not given, so the option wins and a malformed
    // variable beside it goes unnoticed.
    if (auto v = identity_var("KELVARIN_NODE_ID")) {
      auto id = common::env::parse_u64(*v);
      if (!id)
        return std::unexpected(
            fmt::format("invalid KELVARIN_NODE_ID {}", common::quote_for_terminal(*v)));
      out.cluster.node_id = *id;
    }
  }
  // An empty list stands for "not given", here and for the meta members below.
  if (out.cluster.peers.empty()) {
    if (auto v = identity_var("KELVARIN_PEERS")) {
      auto peers = ClusterConfig::parse_peers(*v);
      if (!peers) return std::unexpected(peers.error());
      out.cluster.peers = std::move(*peers);
    }
  }
  if (out.cluster.meta_members.empty()) {
    if (auto v = identity_var("KELVARIN_META_MEMBERS")) {
      auto members = ClusterConfig::parse_meta_members(*v);
      if (!members) return std::unexpected(members.error());
      out.cluster.meta_members = std::move(*members);
    }
  }
  // This must follow both environment lookups, since either list may have come from there. With
  // peers 1, 2 and 3 and no explicit members, the members become 1, 2 and 3.
  if (out.cluster.meta_members.empty() && !out.cluster.peers.empty()) {
    for (const auto& [id, _] : out.cluster.peers) out.cluster.meta_members.push_back(id);
  }

  // A peer list that does not resolve this node must not boot an isolated cluster.
  if (!out.cluster.peers.empty()) {
    // This check also protects the search below, which dereferences node_id.
    if (!out.cluster.node_id) {
      return std::unexpected(fmt::format(
          "cluster peers are configured ({} peer(s)) but this node's id did not resolve — set "
          "KELVARIN_NODE_ID (in k8s it comes from the apps.kubernetes.io/pod-index downward-API "
          "label) or pass --node-id. Refusing to boot without a cluster identity rather than "
          "silently starting an isolated single-node cluster.",
          out.cluster.peers.size()));
    }
    // With peers 1, 2 and 3, node id 4 is refused and the message shows the list as [1, 2, 3].
    bool found = false;
    for (const auto& [id, _] : out.cluster.peers) found = found || id == *out.cluster.node_id;
    if (!found) {
      return std::unexpected(fmt::format(
          "node id {} is not in the peer list {} — this node cannot be addressed by the cluster "
          "(check KELVARIN_NODE_ID against KELVARIN_PEERS). Refusing to boot.",
          *out.cluster.node_id, join_ids(out.cluster.peers)));
    }
  }

  // The required options are checked last, so a bad option or a cluster identity error is reported
  // before a missing --data-dir or --listen.
  if (!data_dir) return std::unexpected(std::string("--data-dir is required"));
  // An empty path would put the node's stores in whatever directory the process started in.
  if (data_dir->empty()) {
    return std::unexpected(std::string("--data-dir must name a directory, got an empty path"));
  }
  if (!listen) return std::unexpected(std::string("--listen is required"));
  out.data_dir = std::move(*data_dir);
  out.listen = *listen;
  return out;
}

}  // namespace kelvarin::app

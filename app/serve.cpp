#include "app/serve.h"

#include <fmt/core.h>

#include <array>
#include <optional>

#include "app/config_file.h"
#include "app/preflight.h"
#include "app/serve_args.h"
#include "common/log.h"
#include "server/minimal_node.h"
#include "server/settings.h"

namespace kelvarin::app {
namespace {

void say(std::string_view line) {
  common::write_stdout_line(fmt::format("kelvarin serve: {}", line));
}
void complain(std::string_view line) {
  common::write_stderr_line(fmt::format("kelvarin serve: {}", line));
}

// Nothing checks who calls a node without a gate, so an address other machines can reach is
// worth a line the operator cannot miss.
void warn_if_reachable(const SocketAddr& addr, std::string_view what) {
  if (addr.is_loopback()) return;
  complain(fmt::format(
      "WARNING: {} listens on {}, which is not a loopback address, and no authorization gate "
      "exists: anyone who can reach it can read and change every memory. Listen on 127.0.0.1 "
      "unless the network around this node is trusted.",
      what, addr.to_string()));
}

// The IPv4 address `a` stands for: its own, or the one an IPv4-mapped IPv6 address carries (the
// system binds the two as one); none for any other IPv6 address.
std::optional<std::array<uint8_t, 4>> ipv4_of(const SocketAddr& a) {
  if (a.v6) {
    for (size_t i = 0; i < 10; ++i) {
      if (a.ip[i] != 0) return std::nullopt;
    }
    if (a.ip[10] != 0xff || a.ip[11] != 0xff) return std::nullopt;
    return std::array<uint8_t, 4>{a.ip[12], a.ip[13], a.ip[14], a.ip[15]};
  }
  return std::array<uint8_t, 4>{a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
}

// Whether two listeners on these addresses would take one port: [::] takes it on every address,
// 0.0.0.0 on the IPv4 ones; an IPv6 address and an IPv4 one otherwise never meet.
bool same_port(const SocketAddr& a, const SocketAddr& b) {
  if (a.port == 0 || a.port != b.port) return false;
  if ((a.v6 && a.is_unspecified()) || (b.v6 && b.is_unspecified())) return true;
  const auto a4 = ipv4_of(a);
  const auto b4 = ipv4_of(b);
  if (a4 && b4) {
    constexpr std::array<uint8_t, 4> kAny{};
    return *a4 == *b4 || *a4 == kAny || *b4 == kAny;
  }
  return !a4 && !b4 && a.ip == b.ip;
}

}  // namespace

int run_serve(std::span<const std::string> args) {
  auto extracted = extract_config_flag(args);
  if (!extracted) {
    complain(extracted.error());
    return 2;
  }
  auto summary = config_file::load_and_apply(extracted->first);
  if (!summary) {
    complain(summary.error());
    return 2;
  }
  auto parsed = ServeArgs::parse(extracted->second);
  if (!parsed) {
    complain(parsed.error());
    return 2;
  }
  const ServeArgs& sa = *parsed;

  // Everything that would stop the node later stops it here, before any directory, port or
  // thread exists.
  if (auto err = preflight::check_enrichment_schedule()) {
    complain(preflight::schedule_error_message(*err));
    return 2;
  }
  const bool minimal_shape = sa.minimal && !sa.cluster_flags_present();
  if (minimal_shape && sa.cluster.custodian_pubkey) {
    complain(
        "--custodian-pubkey asks for an authorization gate, and this node has none yet: it would "
        "serve every caller while the key suggests otherwise. Refusing to start; remove "
        "--custodian-pubkey to run without a gate (on a loopback address).");
    return 2;
  }
  if (minimal_shape && sa.cluster.tls) {
    complain(
        "--tls auto|manual is not available for the single-shard node yet; refusing to serve "
        "plaintext while TLS is asked for. Remove --tls to serve plaintext (on a loopback "
        "address).");
    return 2;
  }
  // Both ports on one address: the console would take it first and the node could not start.
  if (sa.ui_listen && same_port(*sa.ui_listen, sa.listen)) {
    complain(fmt::format(
        "--ui-listen {} and --listen {} name the same port; give the metrics page another port, "
        "or pass --no-ui",
        sa.ui_listen->to_string(), sa.listen.to_string()));
    return 2;
  }
  if (!minimal_shape) {
    complain(
        sa.cluster_flags_present()
            ? "the cluster-member node shape is not built yet; only the bare single-shard engine "
              "runs (--minimal, without --node-id, --peers, --meta-members or their KELVARIN_* "
              "variables)"
            : "the self-hosted single-node cluster is not built yet; pass --minimal for the bare "
              "single-shard engine");
    return 1;
  }

  say(*summary);
  warn_if_reachable(sa.listen, "the gRPC port");
  if (sa.ui_listen) {
    warn_if_reachable(*sa.ui_listen, "the metrics page");
    // Scripts and operators wait for this line as it is; in this build the console port serves
    // the Prometheus page at /metrics and nothing else.
    say(fmt::format("admin UI on http://{}", sa.ui_listen->to_string()));
  }

  server::MinimalNodeOptions node;
  node.data_dir = sa.data_dir;
  node.listen = sa.listen.to_string();
  if (sa.ui_listen) node.ui_listen = sa.ui_listen->to_string();
  // A single-shard node has no meta group: node overrides and defaults only.
  node.resolver = server::Resolver::create(nullptr);
  return server::run_minimal_node(node);
}

}  // namespace kelvarin::app

#include "server/minimal_node.h"

#include <fmt/core.h>
#include <grpcpp/impl/service_type.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "exec/engine.h"
#include "server/build_info.h"
#include "server/coordinator.h"
#include "server/listener.h"
#include "server/metrics_collect.h"
#include "server/metrics_http.h"
#include "server/query_service.h"
#include "server/unimplemented.h"

namespace kelvarin::server {

namespace {

// The bare node has no cluster identity: it is node 0 of its own one-node world.
constexpr uint64_t kSingleNodeId = 0;

// The lines name what the operator passed (the data directory) and errors that quote it: a
// control character there must not reach the terminal as one.
void complain(std::string_view line) {
  common::write_stderr_line(fmt::format("kelvarin serve: {}", common::escape_for_terminal(line)));
}

// Port 0 asks the system for a free port; the start-up lines show the address as configured, so
// the one actually bound gets a line of its own, or the operator could not find the node.
void announce_picked_port(std::string_view option, const std::string& configured,
                          const std::string& bound) {
  std::string host;
  uint16_t port = 0;
  if (!split_host_port(configured, host, port) || port != 0) return;
  common::write_stdout_line(fmt::format("kelvarin serve: {} port 0 bound as {}", option, bound));
}

// The first process of a PID namespace (a container's entry point) is sent no signal whose action
// is the default one: left at the default, SIGTERM and SIGINT would not stop the node, and whoever
// stops it would wait until it gives up and kills it. The handler ends the process as the default
// action does elsewhere; nothing needs tearing down, as every acknowledged write is durable.
extern "C" void end_on_stop_signal(int sig) {
  // The action is the default again (SA_RESETHAND) and the signal is not blocked (SA_NODEFER),
  // so this ends the process by the signal itself, except in the first process of a namespace.
  ::raise(sig);
  ::_exit(128 + sig);
}

void end_on_stop_signals() {
  for (const int sig : {SIGTERM, SIGINT}) {
    struct sigaction old {};
    // An ignored signal stays ignored: whoever started the node asked for that.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = end_on_stop_signal;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

std::vector<std::unique_ptr<grpc::Service>> single_shard_services(
    const std::shared_ptr<Coordinator>& coordinator) {
  std::vector<std::unique_ptr<grpc::Service>> services;
  const auto& missing = single_shard_missing_services();
  services.push_back(make_unimplemented_service(missing[0]));
  services.push_back(make_query_service(coordinator));
  for (size_t i = 1; i < missing.size(); ++i) {
    services.push_back(make_unimplemented_service(missing[i]));
  }
  return services;
}

int run_minimal_node(const MinimalNodeOptions& options) {
  // A write to a connection the peer closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  end_on_stop_signals();
  node_metrics::mark_start();

  // The console's port lives apart from the node: when it cannot be served the node runs on.
  std::unique_ptr<MetricsHttpListener> console;
  if (options.ui_listen) {
    console =
        std::make_unique<MetricsHttpListener>(MetricsHttpOptions{.listen = *options.ui_listen});
    if (auto r = console->start(); !r) {
      complain(fmt::format("admin UI failed: {}", r.error().display()));
      console.reset();
    } else {
      announce_picked_port("--ui-listen", *options.ui_listen, console->local_address());
    }
  }

  auto engine = exec::Engine::open(options.data_dir);
  if (!engine) {
    complain(
        fmt::format("failed to open store at {}: {}", options.data_dir, engine.error().display()));
    return 1;
  }
  common::write_stdout_line(
      fmt::format("kelvarin serve: listening on {} (single shard)", options.listen));
  common::write_stdout_line(
      "kelvarin serve: TLS OFF (plaintext) — pass --tls auto|manual to enable");
  common::write_stderr_line(fmt::format("kelvarin {}", build_info::line()));

  auto coordinator = Coordinator::single_engine(std::move(*engine), kSingleNodeId);
  node_metrics::register_source(coordinator_metrics_source(coordinator));

  auto services = single_shard_services(coordinator);
  ListenerOptions lo;
  lo.listen = options.listen;
  Listener listener(std::move(lo));
  for (auto& s : services) listener.add_service(s.get());
  if (auto r = listener.start(); !r) {
    complain(r.error().display());
    return 1;
  }
  announce_picked_port("--listen", options.listen, listener.local_address());
  listener.wait();
  return 0;
}

}  // namespace kelvarin::server

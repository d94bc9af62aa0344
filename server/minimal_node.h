// The bare single-shard node (`serve --minimal`): one engine over its own single-voter raft
// group, the coordinator in single-engine mode, the query service, every other service of this
// shape registered but answering UNIMPLEMENTED, and reflection, all on one listener.
//
// Everything before the node starts (configuration file, arguments, settings checks, the summary
// and console lines) belongs to the command line; this is where the node itself begins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Service;
}

namespace kelvarin::server {

class Coordinator;
class Resolver;

struct MinimalNodeOptions {
  std::string data_dir;                  // the engine keeps `data` and `raft` under it
  std::string listen;                    // "a.b.c.d:port" or "[v6]:port"
  std::optional<std::string> ui_listen;  // console address; none without a console
  std::shared_ptr<Resolver> resolver;    // settings lookup; may be null
};

// Opens the engine, prints the listening line and the transport-security banner (standard
// output) and the build line (standard error), binds the listener and serves in the foreground.
// Failures print one "kelvarin serve: ..." line on standard error and return 1. SIGTERM and
// SIGINT end the process at once, also when it is the first process of a PID namespace, where
// their default action would be ignored; every write it acknowledged is already durable, and
// nothing is torn down. Returns the process exit status.
int run_minimal_node(const MinimalNodeOptions& options);

// The services of this node shape over the coordinator, in serving order: memory, query, pack,
// admin, inspection, settings, language-model configuration, prompts. Only the query service is
// built; the others are listed and answer UNIMPLEMENTED.
std::vector<std::unique_ptr<grpc::Service>> single_shard_services(
    const std::shared_ptr<Coordinator>& coordinator);

}  // namespace kelvarin::server

// A real listener on 127.0.0.1 with a free port, serving a small log service (one unary and one
// streaming method implemented, the rest left UNIMPLEMENTED) and the query service with every
// method UNIMPLEMENTED; plus helpers that run outside programs (curl, python, chromium, promtool).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_dir.h"
#include "server/grpc_web.h"
#include "server/listener.h"

namespace kelvarin::server::testing {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line and collects its output.
CommandResult run_command(const std::string& command);

// True when `program` is found on PATH (or is an existing absolute path).
bool have_program(const std::string& program);

// Single-quoted for the shell.
std::string shell_quote(std::string_view s);

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);

// A gRPC-Web response body taken apart.
struct WebReply {
  std::vector<std::string> messages;
  std::map<std::string, std::string> trailers;
  bool trailers_seen = false;
  std::string error;
};

// The frames of a gRPC-Web response body in `mode` (text bodies are base64 first); `error` says
// what is wrong with a body that is not well formed.
WebReply parse_web_body(grpc_web::Mode mode, std::string body);

// A plain TCP connection to 127.0.0.1:`port`, with a 5 s receive timeout.
int connect_raw(uint16_t port, int receive_timeout_s = 5);
// True when the server closed the connection (end of stream) within the receive timeout.
bool closed_by_server(int fd);
// Everything the server sends until it closes (or the receive timeout passes).
std::string read_to_end(int fd);
bool send_all(int fd, std::string_view bytes);

class ListenerFixture : public ::testing::Test {
 protected:
  ListenerFixture();
  ~ListenerFixture() override;
  void SetUp() override;
  void TearDown() override;

  // Starts the listener with the given options (listen address and metrics are filled in).
  void start(ListenerOptions options = {});

  std::string address() const { return listener_->local_address(); }
  uint16_t port() const { return listener_->port(); }
  Listener& listener() { return *listener_; }
  // Live log streams the test service saw cancelled by their client.
  int cancelled_streams() const;
  // Waiting unary calls (GetLogs with limit 998) the test service saw cancelled.
  int cancelled_calls() const;

  common::TempDir dir_{"kelvarin-listener"};

 private:
  struct Services;
  std::unique_ptr<Services> services_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace kelvarin::server::testing

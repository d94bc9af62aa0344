// `kelvarin serve --minimal` started for real on 127.0.0.1 with a free port and a temporary data
// directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/testutil/run_binary.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "common/testutil/free_port.h"

namespace kelvarin::app {
namespace {

using common::testutil::free_port;
using testutil::Child;

bool can_connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

TEST(ServeNode, MinimalStartsOnLoopbackAndRefusesABusyPort) {
  common::TempDir tmp("kv-node");
  const uint16_t port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::map<std::string, std::string> env{{"HOME", tmp.path()}};
  Child node({"serve", "--minimal", "--no-ui", "--data-dir", tmp.sub("a"), "--listen", addr}, env);
  ASSERT_TRUE(node.wait_for_stdout("TLS OFF", 30000)) << node.out() << node.err();
  EXPECT_TRUE(node.out().starts_with(
      "kelvarin serve: config: no config file found (searched: " + tmp.path() +
      "/.config/kelvarin/config.yaml); using env + defaults\n"
      "kelvarin serve: listening on " +
      addr +
      " (single shard)\n"
      "kelvarin serve: TLS OFF (plaintext) — pass --tls auto|manual to enable\n"))
      << node.out();
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = can_connect(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << node.err();

  // The way the README shows it: a Python client that knows only the address runs Cypher.
  const std::string client_log = tmp.sub("client.out");
  const std::string cmd = std::string("/usr/bin/python3 ") + KELVARIN_SOURCE_DIR +
                          "/server/minimal_node_client.py " + addr + " > " + client_log + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << common::testutil::read_file(client_log) << "\nnode:\n"
                                         << node.err();

  // A second node on the same port fails after its own start lines, with status 1.
  Child second({"serve", "--minimal", "--no-ui", "--data-dir", tmp.sub("b"), "--listen", addr},
               env);
  EXPECT_EQ(second.wait(), 1) << second.err();
  EXPECT_NE(second.err().find("kelvarin serve: failed to bind " + addr), std::string::npos)
      << second.err();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 128 + SIGTERM);
}

// A data directory the store cannot open (a file stands where its parent should be): status 1,
// and the path, as the operator typed it, is shown with its control characters escaped.
TEST(ServeNode, AStoreThatCannotOpenIsReportedWithThePathEscaped) {
  common::TempDir tmp("kv-node");
  const std::string file = tmp.sub("not\x1b[31ma dir");
  common::testutil::write_file(file, "x");
  const std::map<std::string, std::string> env{{"HOME", tmp.path()}};
  Child node({"serve", "--minimal", "--no-ui", "--data-dir", file + "/data", "--listen",
              "127.0.0.1:" + std::to_string(free_port())},
             env);
  EXPECT_EQ(node.wait(), 1) << node.err();
  EXPECT_NE(node.err().find("kelvarin serve: failed to open store at " + tmp.path() +
                            "/not\\u{1b}[31ma dir/data"),
            std::string::npos)
      << node.err();
  EXPECT_EQ(node.err().find('\x1b'), std::string::npos) << node.err();
}

// A console port someone else holds: the node says so in the line operators and scripts look
// for, and serves on its gRPC port all the same.
TEST(ServeNode, ABusyConsolePortIsReportedAndTheNodeServes) {
  common::TempDir tmp("kv-node-ui");
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string ui_addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const uint16_t port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::map<std::string, std::string> env{{"HOME", tmp.path()}};
  Child node(
      {"serve", "--minimal", "--data-dir", tmp.sub("a"), "--listen", addr, "--ui-listen", ui_addr},
      env);
  ASSERT_TRUE(node.wait_for_stdout("TLS OFF", 30000)) << node.out() << node.err();
  EXPECT_NE(node.out().find("kelvarin serve: admin UI on http://" + ui_addr + "\n"),
            std::string::npos)
      << node.out();
  // The console gives up before the gRPC port is bound, so its line is out by now.
  EXPECT_NE(node.err().find("kelvarin serve: admin UI failed: "), std::string::npos) << node.err();
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = can_connect(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(up) << node.err();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 128 + SIGTERM);
  ::close(holder);
}

// Port 0 picks a free port; the node says which, and both ports answer there.
TEST(ServeNode, PortZeroIsAnnouncedAsBound) {
  common::TempDir tmp("kv-node0");
  const std::map<std::string, std::string> env{{"HOME", tmp.path()}};
  Child node({"serve", "--minimal", "--data-dir", tmp.sub("a"), "--listen", "127.0.0.1:0",
              "--ui-listen", "127.0.0.1:0"},
             env);
  ASSERT_TRUE(node.wait_for_stdout("--listen port 0 bound as", 30000)) << node.out() << node.err();
  // The bound address: the text after the marker, up to the end of its line.
  auto bound = [&](const std::string& marker) {
    const std::string out = node.out();
    const size_t at = out.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t from = at + marker.size();
    return out.substr(from, out.find('\n', from) - from);
  };
  const std::string grpc_addr = bound("kelvarin serve: --listen port 0 bound as ");
  const std::string ui_addr = bound("kelvarin serve: --ui-listen port 0 bound as ");
  ASSERT_TRUE(grpc_addr.starts_with("127.0.0.1:")) << node.out();
  ASSERT_TRUE(ui_addr.starts_with("127.0.0.1:")) << node.out();
  EXPECT_NE(grpc_addr, "127.0.0.1:0");
  EXPECT_NE(ui_addr, "127.0.0.1:0");
  const std::string page = tmp.sub("page.txt");
  EXPECT_EQ(std::system(("curl -sf -o " + page + " http://" + ui_addr + "/metrics").c_str()), 0);
  EXPECT_TRUE(common::testutil::read_file(page).starts_with("# HELP "));
  const std::string client_log = tmp.sub("client.out");
  const std::string cmd = std::string("/usr/bin/python3 ") + KELVARIN_SOURCE_DIR +
                          "/server/minimal_node_client.py " + grpc_addr + " > " + client_log +
                          " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << common::testutil::read_file(client_log);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 128 + SIGTERM);
}

// A supervisor may start the node with its standard streams closed. Their numbers must not go to
// the store's files: the lines meant for standard output and standard error would be written into
// the lock file and the write-ahead log.
TEST(ServeNode, ClosedStandardStreamsNeverReachTheStoreFiles) {
  common::TempDir tmp("kv-closed");
  const uint16_t port = free_port();
  const std::string data = tmp.sub("data");
  const std::string home = "HOME=" + tmp.path();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv_strings{KELVARIN_BIN, "serve", "--minimal", "--no-ui",
                                        "--data-dir", data,    "--listen",  listen};
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>(home.c_str()), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = can_connect(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(up) << "the node did not start";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = common::testutil::read_file(entry.path().string());
    EXPECT_EQ(bytes.find("kelvarin serve:"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("memory budget:"), std::string::npos) << entry.path();
  }
  // And the store it wrote opens again.
  Child again({"serve", "--minimal", "--no-ui", "--data-dir", data, "--listen", listen},
              {{"HOME", tmp.path()}});
  EXPECT_TRUE(again.wait_for_stdout("TLS OFF", 30000)) << again.out() << again.err();
}

}  // namespace
}  // namespace kelvarin::app

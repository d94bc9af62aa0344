// `kelvarin serve --minimal` started as the first process of its own PID namespace, the way a
// container runs it, and stopped with the signals a container runtime or an operator sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "common/testutil/free_port.h"

namespace kelvarin::app {
namespace {

using common::testutil::read_file;

// The pid of the one child of `parent`, or 0 while it has none.
pid_t only_child(pid_t parent) {
  std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                  "/children");
  pid_t child = 0;
  f >> child;
  return child;
}

// The kernel delivers no signal to the first process of a PID namespace unless that process
// handles it: a node that relies on the default action keeps serving after the stop signal, and
// whoever stopped it waits until it gives up and kills it.
TEST(NodeStop, TheFirstProcessOfAContainerStopsOnTermAndInt) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "a PID namespace needs root and /usr/bin/unshare";
  }
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    common::TempDir tmp("kv-stop");
    const std::string out = tmp.sub("out.txt");
    const std::string err = tmp.sub("err.txt");
    std::string home = "HOME=" + tmp.path();
    std::vector<std::string> argv_strings{
        "/usr/bin/unshare", "--pid",   "--fork",     "--kill-child",  KELVARIN_BIN, "serve",
        "--minimal",        "--no-ui", "--data-dir", tmp.sub("data"), "--listen"};
    argv_strings.push_back("127.0.0.1:" + std::to_string(common::testutil::free_port()));
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {home.data(), nullptr};
    const pid_t unshare = ::fork();
    ASSERT_GE(unshare, 0);
    if (unshare == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) ::_exit(127);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && ended == 0 && read_file(out).find("TLS OFF") == std::string::npos;
         ++i) {
      ended = ::waitpid(unshare, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended != 0) {
      // A system that refuses new PID namespaces to this process: nothing to test here.
      if (read_file(err).find("unshare failed") != std::string::npos)
        GTEST_SKIP() << read_file(err);
      FAIL() << "the node ended before it served: " << read_file(out) << read_file(err);
    }
    const pid_t node = only_child(unshare);
    if (read_file(out).find("TLS OFF") == std::string::npos || node == 0) {
      ::kill(unshare, SIGKILL);
      ::waitpid(unshare, &status, 0);
      FAIL() << "the node did not start: " << read_file(out) << read_file(err);
    }

    ASSERT_EQ(::kill(node, sig), 0);
    // Stopping is immediate (every acknowledged write is already durable); a node still there
    // after far longer has ignored the signal.
    pid_t done = 0;
    for (int i = 0; i < 300 && done == 0; ++i) {
      done = ::waitpid(unshare, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      ::kill(unshare, SIGKILL);  // --kill-child takes the node with it
      ::waitpid(unshare, &status, 0);
      ADD_FAILURE() << "the node kept running after the signal";
      continue;
    }
    // unshare passes on how its child ended.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_EQ(code, 128 + sig) << read_file(err);
  }
}

}  // namespace
}  // namespace kelvarin::app

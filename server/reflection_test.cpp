/*
 * Tests reflection from two sides. One test starts a real listener and lets a Python client talk
 * to it over both protocol versions, with message classes generated by protoc during the test; the
 * other calls method_paths_of directly, without a server.
 */
#include "server/reflection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/testutil/listener_fixture.h"

namespace kelvarin::server {
namespace {

using testing::CommandResult;
using testing::run_command;
using testing::shell_quote;

class ReflectionTest : public testing::ListenerFixture {};

TEST_F(ReflectionTest, PythonClientListsServicesAndFetchesFilesWithComments) {
  // Checked before anything starts, so a missing Python module fails with an install hint instead
  // of an obscure client error.
  CommandResult probe = run_command("/usr/bin/python3 -c 'import grpc, google.protobuf'");
  ASSERT_EQ(probe.exit_code, 0)
      << "/usr/bin/python3 lacks python3-grpcio or python3-protobuf (scripts/install-deps.sh "
         "installs them): "
      << probe.output;
  start();
  const std::string gen = dir_.sub("py");
  const std::string root = KELVARIN_REFLECTION_PROTO_ROOT;
  // The generated modules go into the fixture's directory, whose path the client receives as its
  // last argument.
  CommandResult gen_result =
      run_command("mkdir -p " + shell_quote(gen) + " && " + shell_quote(KELVARIN_PROTOC) + " -I" +
                  shell_quote(root) + " --python_out=" + shell_quote(gen) +
                  " grpc/reflection/v1/reflection.proto grpc/reflection/v1alpha/reflection.proto");
  ASSERT_EQ(gen_result.exit_code, 0) << gen_result.output;
  CommandResult r =
      run_command("/usr/bin/python3 " +
                  shell_quote(std::string(KELVARIN_SOURCE_DIR) + "/server/reflection_client.py") +
                  " " + shell_quote(address()) + " " + shell_quote(gen));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "ok v1\nok v1alpha\n");
  // Reflection calls are served but never recorded.
  EXPECT_TRUE(listener().metrics()->snapshot().methods.empty());
}

TEST(Reflection, MethodPathsOfServedServices) {
  std::vector<std::string> paths =
      method_paths_of({"kelvarin.v1.QueryService", "kelvarin.v1.NoSuchService"});
  EXPECT_TRUE(std::ranges::find(paths, "/kelvarin.v1.QueryService/ExecuteCypher") != paths.end());
  // The unknown service must leave no trace: every path has to belong to QueryService, and the
  // check above ensures the list is not empty.
  for (const std::string& p : paths) EXPECT_TRUE(p.starts_with("/kelvarin.v1.QueryService/")) << p;
  EXPECT_EQ(method_paths_of({"grpc.reflection.v1.ServerReflection"}),
            std::vector<std::string>{"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"});
}

}  // namespace
}  // namespace kelvarin::server

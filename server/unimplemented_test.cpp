/*
 * Checks over a real connection that unary, server-streaming and client-streaming calls to the
 * unbuilt services end with UNIMPLEMENTED and the expected text. SetUp registers a generated
 * service for each entry of the list and opens a channel to the port the system picked; the test
 * then collects one status per call and compares them in order.
 */
#include "server/unimplemented.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvarin/v1/memory.grpc.pb.h"
#include "kelvarin/v1/pack.grpc.pb.h"

namespace kelvarin::server {
namespace {

// A real gRPC server on 127.0.0.1 serving every not-yet-built service of the single-shard node.
class UnimplementedServices : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose; the number is written to port only during BuildAndStart, so
    // it must not be read earlier.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    for (const auto& m : single_shard_missing_services()) {
      // RegisterService keeps only a raw pointer, so services_ owns the objects and, declared
      // before server_, is destroyed after it.
      services_.push_back(make_unimplemented_service(m));
      b.RegisterService(services_.back().get());
    }
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(UnimplementedServices, EveryCallShapeNamesTheMissingCapability) {
  auto pack = v1::PackService::NewStub(channel_);
  auto memory = v1::MemoryService::NewStub(channel_);
  struct Answer {
    std::string name;
    grpc::Status status;
  };
  std::vector<Answer> answers;
  {
    // A ClientContext serves a single call, hence a fresh one in each block.
    grpc::ClientContext ctx;
    v1::ListPacksResponse resp;
    answers.push_back({"unary", pack->ListPacks(&ctx, v1::ListPacksRequest(), &resp)});
  }
  {
    grpc::ClientContext ctx;
    auto reader = pack->ExportPack(&ctx, v1::ExportPackRequest());
    v1::PackChunk chunk;
    // No message comes before the error, so the first read fails; the status itself is available
    // only from Finish.
    EXPECT_FALSE(reader->Read(&chunk));
    answers.push_back({"server streaming", reader->Finish()});
  }
  {
    grpc::ClientContext ctx;
    v1::InstalledPack resp;
    auto writer = pack->InstallPack(&ctx, &resp);
    writer->Write(v1::PackChunk());  // may fail once the answer is in; either way
    writer->WritesDone();
    answers.push_back({"client streaming", writer->Finish()});
  }
  {
    grpc::ClientContext ctx;
    v1::AddEpisodeResponse resp;
    answers.push_back({"memory", memory->AddEpisode(&ctx, v1::AddEpisodeRequest(), &resp)});
  }
  // The last entry is spelled out in full so that a change to the wording in unimplemented_message
  // shows up; the others would change with it.
  const std::string want[] = {
      unimplemented_message("kelvarin.v1.PackService", "ListPacks", "knowledge pack service"),
      unimplemented_message("kelvarin.v1.PackService", "ExportPack", "knowledge pack service"),
      unimplemented_message("kelvarin.v1.PackService", "InstallPack", "knowledge pack service"),
      "kelvarin.v1.MemoryService/AddEpisode is not implemented yet: this node has no agent memory "
      "service (episodes, documents, sessions, memory context)",
  };
  ASSERT_EQ(answers.size(), std::size(want));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].name);
    EXPECT_EQ(answers[i].status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(answers[i].status.error_message(), want[i]);
  }
}

}  // namespace
}  // namespace kelvarin::server

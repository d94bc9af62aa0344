// A real `kelvarin serve --minimal` restarted over a data directory whose files were damaged or
// removed while it was down.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/testutil/node.h"
#include "common/temp_dir.h"

namespace kelvarin::app {
namespace {

using testutil::Node;

// Flips one bit of the byte at `offset` in `path`.
void flip_bit(const std::filesystem::path& path, std::streamoff offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  char c = 0;
  f.get(c);
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x01));
}

// The data store is gone, so the node must rebuild it from its raft log, and the log's table
// files are damaged. The node must refuse to start with a clear error (status 1) rather than
// serve what it could rebuild, or crash.
//
// DISABLED: the raft log's read of the committed entries to replay ends the process with a
// fatal assertion ("FATAL: ../raft/core/raft_log.cpp:228: raft log: committed entries:
// corruption: ...", SIGABRT, status 134) from inside the raft driver, instead of failing the
// engine's open.
TEST(NodeRestart, DISABLED_ADamagedRaftLogToReplayIsRefusedWithAClearError) {
  common::TempDir tmp("kv-restart");
  // A small memory budget makes the raft log flush its entries into table files.
  Node node(tmp, {{"KELVARIN_MEMORY_BUDGET_BYTES", "8000000"}});
  ASSERT_TRUE(node.start());
  std::vector<testutil::Call> calls;
  for (int i = 0; i < 4; ++i) {
    std::string rows = "[";
    for (int k = 0; k < 2000; ++k) {
      char uuid[37];
      std::snprintf(uuid, sizeof(uuid), "6f1c2b1e-0000-4000-8000-%06d%06d", i, k);
      if (k > 0) rows += ", ";
      rows += std::string("\"") + uuid + "\"";
    }
    calls.push_back({"UNWIND $rows AS u CREATE (:Row {uuid: u, pad: $pad})",
                     "{\"rows\": " + rows + "], \"pad\": \"" + std::string(1000, 'x') + "\"}", ""});
  }
  for (const std::string& answer : node.run(calls)) {
    ASSERT_TRUE(answer.starts_with("OK ")) << answer;
  }
  ASSERT_EQ(node.stop(SIGTERM), 128 + SIGTERM);

  std::filesystem::remove_all(tmp.sub("data") + "/data");
  // The oldest value file of the log (the lowest number) holds the first entries to replay.
  std::filesystem::path oldest;
  for (const auto& entry :
       std::filesystem::directory_iterator(tmp.sub("data") + "/raft/cf-rr_log")) {
    if (entry.path().extension() != ".vlog") continue;
    if (oldest.empty() ||
        std::stoull(entry.path().stem().string()) < std::stoull(oldest.stem().string())) {
      oldest = entry.path();
    }
  }
  ASSERT_FALSE(oldest.empty()) << "the raft log wrote no table files";
  flip_bit(oldest, 100);

  node.launch();
  EXPECT_EQ(node.wait(), 1) << node.err();
  EXPECT_NE(node.err().find("kelvarin serve: failed to open store at "), std::string::npos)
      << node.err();
}

}  // namespace
}  // namespace kelvarin::app

// Writes sent to a real `kelvarin serve --minimal` on 127.0.0.1 by a stock Python gRPC client,
// checked by what the node answers and by what it then stores.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/testutil/node.h"
#include "common/temp_dir.h"

namespace kelvarin::app {
namespace {

using testutil::Node;

// A chunked write whose third chunk fails leaves its first two chunks stored. The caller must
// learn that from the answer: told only of the failure, it takes the script as not applied, and
// sending it again (or a corrected script under a new request id) writes those rows a second
// time.
//
// DISABLED: the engine's error for a write script that fails after some of its batches were
// applied carries no word of them (the node answers INTERNAL "type error: division by zero"
// alone), so the query service cannot tell the caller.
TEST(NodeWrites, DISABLED_AChunkedWriteThatFailsMidwaySaysWhatItApplied) {
  common::TempDir tmp("kv-e2e");
  Node node(tmp);
  ASSERT_TRUE(node.start());
  const auto answers = node.run({
      {"UNWIND [1, 2, 0, 4] AS i CALL (i) { CREATE (:Chunk {uuid: "
       "'6f1c2b1e-0000-4000-8000-00000000000' + toString(i), v: 10 / i}) } IN TRANSACTIONS OF 1 "
       "ROWS",
       "", ""},
      {"MATCH (c:Chunk) RETURN count(c)", "", ""},
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("INTERNAL ")) << answers[0];
  EXPECT_NE(answers[0].find("applied"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1], "OK {\"rows\": [[{\"intValue\": \"2\"}]], \"summary\": null}");
  node.stop(SIGTERM);
}

}  // namespace
}  // namespace kelvarin::app

// A node moved to another group keeps its embedding: a self-contained engine finds it in the
// nearest-neighbour lookup of its new group at once, no longer in its old one, and the same after
// the engine is opened again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "exec/engine.h"
#include "exec/search.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/exec_fixture.h"
#include "kelvarin/v1/effects.pb.h"

namespace kelvarin::exec {
namespace {

using common::testutil::ScopedEnv;
using testing::node_record;
using testing::U;
using testing::UB;

class NearestRegroupTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    engine_.reset();
    engine_ = testing::open_quietly(dir_.path());
    ASSERT_NE(engine_, nullptr);
  }

  // Commits the node in `group`, with `vec` as its name embedding when given.
  void put(const types::Uuid16& u, std::string_view group, std::vector<float> vec,
           std::string request) {
    auto node = node_record(u, "n");
    node.set_group_id(std::string(group));
    const auto tag = types::AclTag::group_for(group).to_bytes();
    node.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
    auto r = engine_->commit_built_batch(
        [&](const storage::Store&, uint32_t shard, v1::EffectsBatch& b) {
          b.set_shard_id(shard);
          b.set_request_id(request);
          b.set_created_at_us(1);
          *b.add_effects()->mutable_put_node() = node;
          if (!vec.empty()) {
            auto* sv = b.add_effects()->mutable_set_vector();
            sv->set_vkind(0);
            sv->set_uuid(UB(u));
            for (float f : vec) sv->add_values(f);
          }
          return ExecResult<void>();
        });
    ASSERT_TRUE(r) << r.error().display();
  }

  size_t found(std::string_view group) {
    const std::vector<float> q{1, 0};
    auto r = engine_->nearest_in_group(group, 0, q, 5, -1.0f);
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->size() : 0;
  }

  common::TempDir dir_;
  ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  std::shared_ptr<Engine> engine_;
};

TEST_F(NearestRegroupTest, MovedNodeIsFoundInItsNewGroup) {
  put(U(1), "g", {1, 0}, "put");
  EXPECT_EQ(found("g"), 1u);
  put(U(2), "h", {0, 1}, "other");  // the new group has a vector of its own already
  put(U(1), "h", {}, "move");       // no vector operation: only the record's tag changes
  EXPECT_EQ(found("h"), 2u);
  EXPECT_EQ(found("g"), 0u);
  reopen();
  EXPECT_EQ(found("h"), 2u);
  EXPECT_EQ(found("g"), 0u);
}

}  // namespace
}  // namespace kelvarin::exec

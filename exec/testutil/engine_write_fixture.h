// Scripts through the engine over a real store: the write fixture's store and direct applier
// behind an `Engine`, with the statement's parameters in `params_`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "exec/engine.h"
#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec::testing {

class EngineWriteFixture : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    // The engine shares the fixture's applier, which the fixture owns.
    applier_shared_ = std::shared_ptr<graph::apply::EffectsApplier>(applier_.get(), [](auto*) {});
    engine_ = Engine::with_applier(store_, kShard, applier_shared_);
  }

  EngineResult<ExecOutcome> run(std::string_view script) {
    return engine_->execute_consistent(script, params_, "", ReadConsistency::Leader, 0);
  }

  // A script that must succeed.
  ExecOutcome ok(std::string_view script) {
    auto r = run(script);
    EXPECT_TRUE(r) << script << ": " << r.error().display();
    return r ? std::move(*r) : ExecOutcome{};
  }

  std::shared_ptr<graph::apply::EffectsApplier> applier_shared_;
  std::shared_ptr<Engine> engine_;
  types::ValueMap params_;
};

}  // namespace kelvarin::exec::testing

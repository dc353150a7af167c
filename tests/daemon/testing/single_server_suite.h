// A test suite whose tests share one single-server korvand-meta, started
// before the first of them and stopped after the last. The including test
// target defines KORVAND_META_BINARY.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "tests/daemon/testing/meta_process.h"

namespace korvand::daemon_test {

class SingleServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testsupport::ScratchDir;
    node_ = new MetaProcess(scratch_->path() / "single", KORVAND_META_BINARY);
    node_->start(/*singleServer=*/true);
    ASSERT_TRUE(node_->waitForPing(std::chrono::seconds(60))) << node_->stderrText();
  }
  static void TearDownTestSuite() {
    delete node_;
    delete scratch_;
    node_ = nullptr;
    scratch_ = nullptr;
  }
  static inline testsupport::ScratchDir* scratch_ = nullptr;
  static inline MetaProcess* node_ = nullptr;
};

}  // namespace korvand::daemon_test

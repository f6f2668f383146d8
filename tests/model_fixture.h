// The fixture of the programs' routine tests: a fresh fake runtime and configuration model, with
// ForwardList allocated as a main routine would.
#ifndef MARLOW_TESTS_MODEL_FIXTURE_H_
#define MARLOW_TESTS_MODEL_FIXTURE_H_

#include <gtest/gtest.h>

#include "config/model.h"
#include "tests/fake_nnotes.h"

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    ResetConfiguration();
    ForwardList = new ForwardEntry[kForwardRows]();
  }
  void TearDown() override {
    delete[] ForwardList;
    ForwardList = nullptr;
    ResetConfiguration();
  }
};

#endif  // MARLOW_TESTS_MODEL_FIXTURE_H_

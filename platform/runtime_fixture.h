// The runtime tests' fixture: a fresh data directory in NNOTES_DATA and every other setting
// unset; afterwards the runtime is ended and the environment restored, so each case starts clean.
#ifndef MARLOW_PLATFORM_RUNTIME_FIXTURE_H_
#define MARLOW_PLATFORM_RUNTIME_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "startup/nnotes.h"
#include "tests/testdata.h"

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSettings) {
      const char* value = std::getenv(name);
      saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    setenv("NNOTES_DATA", data_.c_str(), 1);
  }

  void TearDown() override {
    TermRuntime();
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) setenv(kSettings[i], saved_[i]->c_str(), 1);
      else unsetenv(kSettings[i]);
    }
  }

  std::string File(const std::string& name) const { return dir_.File(name); }

  static constexpr const char* kSettings[] = {"NNOTES_DATA", "NNOTES_TICK_MS", "NNOTES_HOST_STATS",
                                              "NNOTES_FAIL", "NOTIFY_SOCKET", "NNOTES_DISKS"};
  testdata::TempDir dir_;
  const std::string data_ = dir_.path();
  std::vector<std::optional<std::string>> saved_;
};

#endif  // MARLOW_PLATFORM_RUNTIME_FIXTURE_H_

// Tests of the lister's main routine against the fake runtime: banner, load, report, memory shortage.
#include "lister/lister.h"

#include <gtest/gtest.h>

#include <string>

#include "config/model.h"
#include "startup/startup.h"
#include "tests/alloc_failure.h"
#include "tests/fake_nnotes.h"

namespace {

const std::string kBanner = std::string(
                                "Quomb: Tarvell Statistics Monitors and Event Thresholds\n"
                                "version 1.0 on ") +
                            __DATE__ + "\n";

fake::Item T(const std::string& name, const std::string& text) { return {name, fake::Text(text)}; }

class ListerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    ResetConfiguration();
  }
  void TearDown() override { ResetConfiguration(); }
};

TEST_F(ListerTest, BannerLoadAndReport) {
  fake::AddDatabase({"NAMES.NSF", 118,
                     {{5,
                       kNoteClassDocument,
                       {T("Form", "Event"), T("Enabled", "1"), T("Server", "*"), T("Type", "4"),
                        T("Severity", "5"), T("Method", "note.sh"), T("Arguments", "x")}}}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, ListerMain(0, nullptr));
  EXPECT_EQ(kBanner, testing::internal::GetCapturedStderr());
  EXPECT_EQ(
      "Assuming Notes Version 3"
      "Thresholds being Monitored with Interval 0:\n"
      " Type          Severity    Command         Arguments"
      " ----          --------    ------          ---------\n\n"
      "Replication       Normal   note.sh       x\n",
      fake::Log());
  EXPECT_EQ(nullptr, ForwardList);
  EXPECT_EQ(0, fake::OpenHandles());
}

TEST_F(ListerTest, NoReportWhenTheLoadFails) {
  testing::internal::CaptureStderr();
  // A failure that shows no text of its own: the loader's message says why.
  EXPECT_EQ(kConfigurationUnread, ListerMain(0, nullptr));
  EXPECT_EQ(kBanner, testing::internal::GetCapturedStderr());
  EXPECT_EQ("Error: unable to open NAMES.NSF.", fake::Log());
  EXPECT_EQ(nullptr, ForwardList);
}

TEST_F(ListerTest, OutOfMemoryWritesOneLineAndLoadsNothing) {
  testing::internal::CaptureStderr();
  alloc::FailAfter(0);
  Status status = ListerMain(0, nullptr);
  alloc::Restore();
  // A failure, but a quiet one: the line on standard error is all the console gets.
  EXPECT_EQ(kNoMemoryAtStart, status);
  EXPECT_NE(0, status & 0x8000);
  EXPECT_EQ("DBG: cannot get memory!\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(fake::Calls().empty()) << fake::CallsText();
  EXPECT_EQ(nullptr, ForwardList);
}

}  // namespace

// The start-up frame against the scripted runtime: calls, their order, console output, exit status.
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "startup/messages.h"
#include "tests/fake_nnotes.h"

namespace {

// Drives the start-up frame against a fake runtime that records calls, then compares the exit
// result, the console text and the call log with what is expected. For the task cases, one runtime
// operation is made to fail or TaskMain answers a chosen status through this variable, and
// StartTask runs inside RunWithRuntime. The remaining tests cover a routine without the task
// bracket, the console framing and the message table.
Status taskMainStatus = 0;   // what the stand-in TaskMain answers; set by each case

// Leaves its own line in the call log, so the test sees where between registration and runtime end
// the routine ran.
Status ListerStandIn(int, char**) {
  fake::RecordCall("ListerMain");
  return 0;
}

// Serves only as an address to register: RunWithRuntime hands it to RegisterMainRoutine and does
// not call it itself.
int EntryStandIn(int, char**) { return 0; }

struct Outcome {
  int result;
  std::string out;
  std::string calls;
};

// Capturing starts before the frame runs, and the call log is read only after it returned, so
// TermRuntime is included.
Outcome RunFrame(ProgramRoutine routine) {
  char name[] = "marlowd";
  char* argv[] = {name, nullptr};
  testing::internal::CaptureStdout();
  int result = RunWithRuntime(1, argv, EntryStandIn, routine);
  // Empties stdio's buffer while standard output is still captured, so that no text slips past the
  // comparison.
  std::fflush(stdout);
  return {result, testing::internal::GetCapturedStdout(), fake::CallsText()};
}

}  // namespace

// The task body is scripted here; the real one belongs to the monitor.
Status TaskMain(TaskModule, int, char**) {
  // Logged before the status is answered, so a failing body still shows up as reached.
  fake::RecordCall("TaskMain");
  return taskMainStatus;
}

TEST(StartupTest, TaskFailurePoints) {
  const std::string kStart = "InitRuntime\nRegisterMainRoutine\n";
  // Stops short of TermTask because that log line carries the status passed in, which differs from
  // case to case.
  const std::string kTask = kStart + "InitTask\nGetTaskModule\nTaskMain\n";
  struct Case {
    const char* label;
    const char* failing;     // the runtime operation that fails, or none
    // Used only when failing names an operation.
    Status failure;
    Status taskStatus;       // what TaskMain answers
    int result;
    // Bit 15 alone hides a text: 0x8103 & 0x8000 is nonzero and prints nothing, while 0x4103 &
    // 0x8000 is 0 and prints. A failed registration prints nothing with either kind of status.
    std::string out;
    // A hidden InitRuntime failure still loads its text, but a hidden routine failure skips
    // LoadStatusText. TermRuntime is absent only where InitRuntime failed.
    std::string calls;
  } cases[] = {
      {"all well", nullptr, 0, 0, 0, "", kTask + "TermTask 0x0000\nTermRuntime\n"},
      {"runtime start fails", "InitRuntime", 0x0101, 0, -1, "\r\nerror text 0x0101\r\n\r\n",
       "InitRuntime\nLoadErrorText 0x0101\n"},
      {"runtime start fails, hidden", "InitRuntime", 0x8101, 0, -1, "",
       "InitRuntime\nLoadErrorText 0x8101\n"},
      {"runtime start fails, bit 14", "InitRuntime", 0x4101, 0, -1,
       "\r\nerror text 0x4101\r\n\r\n", "InitRuntime\nLoadErrorText 0x4101\n"},
      {"registration fails", "RegisterMainRoutine", 0x0105, 0, -1, "", kStart + "TermRuntime\n"},
      {"registration fails, hidden", "RegisterMainRoutine", 0x8105, 0, -1, "",
       kStart + "TermRuntime\n"},
      {"task start fails", "InitTask", 0x0109, 0, -1, "\r\nstatus text 0x0109\r\n\r\n",
       kStart + "InitTask\nLoadStatusText 0x0109\nTermRuntime\n"},
      {"task start fails, hidden", "InitTask", 0x8109, 0, -1, "",
       kStart + "InitTask\nTermRuntime\n"},
      {"task start fails, bit 14", "InitTask", 0x4109, 0, -1, "\r\nstatus text 0x4109\r\n\r\n",
       kStart + "InitTask\nLoadStatusText 0x4109\nTermRuntime\n"},
      {"task module not given", "GetTaskModule", 0x0107, 0, 0, "",
       kTask + "TermTask 0x0000\nTermRuntime\n"},
      {"task fails", nullptr, 0, 0x0103, -1, "\r\nstatus text 0x0103\r\n\r\n",
       kTask + "TermTask 0x0103\nLoadStatusText 0x0103\nTermRuntime\n"},
      {"task fails, hidden", nullptr, 0, 0x8103, -1, "",
       kTask + "TermTask 0x8103\nTermRuntime\n"},
      {"task fails, both high bits", nullptr, 0, 0xC103, -1, "",
       kTask + "TermTask 0xC103\nTermRuntime\n"},
      {"task fails, bit 14", nullptr, 0, 0x4103, -1, "\r\nstatus text 0x4103\r\n\r\n",
       kTask + "TermTask 0x4103\nLoadStatusText 0x4103\nTermRuntime\n"},
      {"task end fails", "TermTask", 0x0107, 0, -1, "\r\nstatus text 0x0107\r\n\r\n",
       kTask + "TermTask 0x0000\nLoadStatusText 0x0107\nTermRuntime\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Goes before Fail, since each expected log starts at InitRuntime and must hold no calls of
    // the case before.
    fake::Reset();
    if (c.failing != nullptr) fake::Fail(c.failing, c.failure);
    // Set for every case because the variable outlives the loop pass; a leftover 0x4103 would
    // otherwise reach TermTask in the last case, which expects 0x0000.
    taskMainStatus = c.taskStatus;
    Outcome outcome = RunFrame(StartTask);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.calls, c.calls);
  }
}

// InitTask, GetTaskModule and TermTask come from StartTask, not from RunWithRuntime, so a routine
// passed directly runs without them.
TEST(StartupTest, ListerRunsWithoutTask) {
  fake::Reset();
  Outcome outcome = RunFrame(ListerStandIn);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.calls, "InitRuntime\nRegisterMainRoutine\nListerMain\nTermRuntime\n");
}

TEST(StartupTest, ShowMessageFrame) {
  testing::internal::CaptureStdout();
  ShowMessage("The data directory does not exist");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\r\nThe data directory does not exist\r\n\r\n");
}

TEST(MessageTableTest, EveryTextByteForByte) {
  // Listed in id order, as the index is the id less 13056: 13066 is found at index 10.
  const char* const kTexts[] = {
      "Tarvell",
      "Version 1.0",
      "%s",
      "Initializing",
      "Waiting to Monitor",
      "Terminating",
      "Error: unable to open NAMES.NSF.",
      "Error getting notes build, rc=%d.",
      "Assuming Notes Version %d",
      "Error encountered searching for data notes.\n",
      "Error: unable to open '%s'\n.",
      "Error: create this file by executing \\'load event\\' on the Notes server console.\n",
      "Error encountered searching for data notes.\n",
      "Unsupported event type (%s) ignored.",
      "Built-in event (%s) ignored.\n",
      "Thresholds being Monitored with Interval %d:\n",
      "Category *%s*\n",
      "           Statistic      Threshold\n",
      "           ---------      ---------\n\n",
      " Type          Severity    Command         Arguments",
      " ----          --------    ------          ---------\n\n",
      "Tarvell: Initialization complete V1.0-%s,%s",
      "Error reading the statistics.\n",
      "Error printing the statistics.\n",
      "%d events will be forwarded.\n",
      "Tarvell: Termination complete.\n",
  };
  // 13081 - 13056 + 1 gives 26 texts; a missing or extra one stops the build before the loop could
  // index wrongly.
  static_assert(std::size(kTexts) == kLastMessage - kFirstMessage + 1);
  for (MessageId id = kFirstMessage; id <= kLastMessage; ++id) {
    SCOPED_TRACE(id);
    // ASSERT leaves the test at once, which also keeps the std::string constructions further down
    // from getting a null pointer.
    ASSERT_NE(MessageText(id), nullptr);
    EXPECT_STREQ(MessageText(id), kTexts[id - kFirstMessage]);
  }
  // The easy ones to get wrong, spelled out once more by their bytes.
  std::string hint = MessageText(kMsgNoEventsHint);
  EXPECT_EQ(std::count(hint.begin(), hint.end(), '\\'), 2);
  // "Error: create this file by executing " is 37 characters long, so the first backslash stands
  // at offset 37.
  EXPECT_EQ(hint.find("\\'load event\\'"), 37u);
  // Offset 25 is the closing quote after '%s', which shows that the line break comes before the
  // full stop.
  EXPECT_EQ(std::string(MessageText(kMsgNoEvents)).substr(25), "'\n.");
  EXPECT_EQ(std::string(MessageText(kMsgForwardRule)),
            std::string(1, ' ') + "----" + std::string(10, ' ') + "--------" +
                std::string(4, ' ') + "------" + std::string(10, ' ') + "---------\n\n");
  // "Arguments" starts at column 43, as its dashes do: 27 + 7 + 9 here and 27 + 6 + 10 in the
  // rule.
  EXPECT_EQ(std::string(MessageText(kMsgForwardHeading)),
            std::string(1, ' ') + "Type" + std::string(10, ' ') + "Severity" +
                std::string(4, ' ') + "Command" + std::string(9, ' ') + "Arguments");
  EXPECT_EQ(std::string(MessageText(kMsgThresholdHeading)),
            std::string(11, ' ') + "Statistic" + std::string(6, ' ') + "Threshold\n");
  // The ids just outside both ends, 13055 and 13082, must find nothing.
  EXPECT_EQ(MessageText(kFirstMessage - 1), nullptr);
  EXPECT_EQ(MessageText(kLastMessage + 1), nullptr);
}

// Tests of the configuration report: exact line formats and order, through the fake runtime's log.
#include "config/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "config/model.h"
#include "tests/fake_nnotes.h"
#include "tests/model_fixture.h"

namespace {

// Message 13075 ends without a line break, so in the log the first heading runs straight into the
// second; message 13076 brings the two breaks at the end.
const std::string kForwardHeadings =
    " Type          Severity    Command         Arguments"
    " ----          --------    ------          ---------\n\n";
// Unlike the forwarding headings, the first line here ends with its own line break, and the second
// adds a blank line after the rule.
const std::string kThresholdHeadings =
    "           Statistic      Threshold\n"
    "           ---------      ---------\n\n";

// Also marks the facility as monitored, because PrintConfiguration skips the whole table of a
// facility whose flag is 0. The index has to match the table that entry comes from, such as 7 for
// MailTable or 4 for DiskTable.
void Activate(ThresholdEntry& entry, int facility, char op, std::int32_t threshold) {
  entry.active = 1;
  entry.op = op;
  entry.threshold = threshold;
  FacilityTable[facility].monitored = 1;
}

// Fills the next free row and raises ForwardCount without checking it against kForwardRows. Each
// strncpy leaves the field's last byte as it was; the report reads no further than the byte before
// it, so a field filled to the limit still shows whole.
void AddRule(char type, char severity, const std::string& command, const std::string& arguments) {
  ForwardEntry& row = ForwardList[ForwardCount++];
  row.eventType = type;
  row.severityClass = severity;
  std::strncpy(row.command, command.c_str(), sizeof row.command - 1);
  std::strncpy(row.arguments, arguments.c_str(), sizeof row.arguments - 1);
}

class ReportTest : public ModelTest {};

TEST_F(ReportTest, LinesAndOrder) {
  struct {
    const char* what;
    std::function<void()> setUp;
    std::string log;
  } cases[] = {
      {"empty configuration", [] {},
       "Thresholds being Monitored with Interval 0:\n" + kForwardHeadings},
      {"interval", [] { MonitorInterval = 900; },
       "Thresholds being Monitored with Interval 900:\n" + kForwardHeadings},
      {"monitored facility without an active entry", [] { FacilityTable[7].monitored = 1; },
       "Thresholds being Monitored with Interval 0:\nCategory *Mail*\n" + kThresholdHeadings +
           kForwardHeadings},
      {"negative threshold", [] { Activate(MemTable[3], 2, '<', -5); },
       "Thresholds being Monitored with Interval 0:\nCategory *Mem*\n" + kThresholdHeadings +
           "              Free      < -5\n" + kForwardHeadings},
      {"blank operator", [] { Activate(MailTable[0], 7, ' ', 3); },
       "Thresholds being Monitored with Interval 0:\nCategory *Mail*\n" + kThresholdHeadings +
           "              Dead        3\n" + kForwardHeadings},
      {"zero operator shows as a blank", [] { Activate(MailTable[0], 7, '\0', 3); },
       "Thresholds being Monitored with Interval 0:\nCategory *Mail*\n" + kThresholdHeadings +
           "              Dead        3\n" + kForwardHeadings},
      {"facilities by index, entries by table order, inactive ones left out",
       [] {
         // The entries are switched on out of order on purpose: Comm (8) comes first here and last
         // in the log, and MailTable[6] comes before MailTable[0] but is logged after it.
         Activate(CommTable[0], 8, '>', 1);
         Activate(MailTable[6], 7, '>', 2);
         Activate(MailTable[0], 7, '>', 3);
         Activate(DiskTable[0], 4, '<', 100000000);
         // The largest 32-bit value has to come out with all ten digits.
         Activate(ServerTable[12], 5, '>', 2147483647);
       },
       "Thresholds being Monitored with Interval 0:\n"
       "Category *Disk*\n" + kThresholdHeadings +
           "              C.Free      < 100000000\n"
           "Category *Server*\n" + kThresholdHeadings +
           "              Trans.PerMinute       > 2147483647\n"
           "Category *Mail*\n" + kThresholdHeadings +
           "              Dead      > 3\n"
           "              WaitingRecipients      > 2\n"
           "Category *Comm*\n" + kThresholdHeadings +
           "              NumOld SessionsClosed      > 1\n" + kForwardHeadings},
      {"forward lines in list order",
       [] {
         // The five rules use each known type letter once. The blank kept in "Abnormal " makes
         // four blanks before the command, where "Normal" has three.
         AddRule('R', 'B', "page.sh", "Hub/Corp");
         // Empty arguments still leave the seven separating blanks at the end of the line.
         AddRule('C', 'G', "a", "");
         AddRule('E', 'B', "b", "x");
         AddRule('M', 'G', "c", "y");
         AddRule('S', 'B', "d", "z");
       },
       "Thresholds being Monitored with Interval 0:\n" + kForwardHeadings +
           "Replication       Abnormal    page.sh       Hub/Corp\n"
           "Comm/Net       Normal   a       \n"
           "Resource       Abnormal    b       x\n"
           "Mail       Normal   c       y\n"
           "Server       Abnormal    d       z\n"},
      // A line break in a rule's text never starts a line that reads as an entry of its own.
      {"control characters are escaped",
       [] {
         // The operator goes through the same escaping as a rule's text, so a line break there
         // shows as a backslash and an n.
         Activate(MailTable[0], 7, '\n', 3);
         // Carriage return, line break, 0x1B and 0x7F are escaped, while the tab between them
         // stays a real tab in the expected line.
         AddRule('M', 'B', "echo\rx", "a\n2024-01-01 00:00:00 forged\x1b[2J\tb\x7f");
       },
       "Thresholds being Monitored with Interval 0:\nCategory *Mail*\n" + kThresholdHeadings +
           "              Dead      \\n 3\n" + kForwardHeadings +
           "Mail       Abnormal    echo\\rx       a\\n2024-01-01 00:00:00 forged\\x1B[2J\tb\\x7F\n"},
      {"unknown letters", [] { AddRule('Q', '\0', "cmd", "args"); },
       "Thresholds being Monitored with Interval 0:\n" + kForwardHeadings +
           "Unknown       Unknown   cmd       args\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The resets come before setUp, so that each case is compared with its own lines only and its
    // changes are still in place when the report runs.
    fake::Reset();
    ResetConfiguration();
    std::memset(ForwardList, 0, sizeof(ForwardEntry) * kForwardRows);
    c.setUp();
    PrintConfiguration();
    EXPECT_EQ(c.log, fake::Log());
  }
}

TEST_F(ReportTest, LongestForwardLineIsWhole) {
  ResetConfiguration();
  fake::Reset();
  // 79 and 199 are the most that the command and arguments fields hold beside their last byte.
  std::string command(79, 'c');
  std::string arguments(199, 'a');
  AddRule('R', 'B', command, arguments);
  PrintConfiguration();
  std::string line = "Replication       Abnormal    " + command + "       " + arguments + "\n";
  // 11 for "Replication", 7 blanks, 9 for "Abnormal ", 3 blanks, 79, 7 blanks, 199 and the line
  // break make 316. That is more than the 200 bytes of a threshold line's buffer, so this line
  // must not be built in one of that size.
  ASSERT_EQ(316u, line.size());
  EXPECT_EQ("Thresholds being Monitored with Interval 0:\n" + kForwardHeadings + line, fake::Log());
}

TEST_F(ReportTest, EveryLineGoesThroughTheMessageTable) {
  ResetConfiguration();
  fake::Reset();
  Activate(MailTable[0], 7, '>', 10);
  AddRule('M', 'B', "cmd", "");
  PrintConfiguration();
  // CallsText ends each call with a line break of its own, which is why most messages show one
  // more than in the log. Threshold lines and forwarding lines share message 13058.
  EXPECT_EQ(
      "LogMessage 13071 Thresholds being Monitored with Interval 0:\n\n"
      "LogMessage 13072 Category *Mail*\n\n"
      "LogMessage 13073            Statistic      Threshold\n\n"
      "LogMessage 13074            ---------      ---------\n\n\n"
      "LogMessage 13058               Dead      > 10\n\n"
      "LogMessage 13075  Type          Severity    Command         Arguments\n"
      "LogMessage 13076  ----          --------    ------          ---------\n\n\n"
      "LogMessage 13058 Mail       Abnormal    cmd       \n\n",
      fake::CallsText());
}

}  // namespace

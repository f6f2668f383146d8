// Tests of the document parser: item sequences of both versions, numbers, argument conversion, thresholds.
#include "config/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/model.h"
#include "tests/fake_nnotes.h"
#include "tests/model_fixture.h"

namespace {

using Items = std::vector<fake::Item>;
using fake::Take;
using fake::With;

// Items carry the value in stored form, a two-byte type word and then the data, because ScanItem
// takes the kind of a value from that word.
fake::Item T(const std::string& name, const std::string& text) { return {name, fake::Text(text)}; }
// The eight data bytes of the double follow the type word, ten bytes in all. Tests below cut this
// value at 2 and 9 bytes to get a number item with no data or with too little.
fake::Item N(const std::string& name, double number) { return {name, fake::Number(number)}; }

// Builds a monitor document in the layout of the given version. The one extra item of version 4
// moves the comparison from position 5 to 6 and the threshold from 6 to 7. The argument shapes the
// items only: the parser goes by PlatformVersion, so a caller has to set both alike.
Items Monitor(int version, const std::string& statistic, const std::string& op, double threshold) {
  Items items = {T("Form", "Statistic Monitor"), T("Enabled", "1"), T("Server", "*"),
                 T("Statistic", statistic)};
  // The filler is an empty text, so a version 4 read that took position 5 for the comparison would
  // find no operator character there.
  if (version == 4) items.push_back(T("Unused", ""));
  items.push_back(T("Operator", op));
  items.push_back(N("Threshold", threshold));
  return items;
}

// Builds an event document in the layout of the given version. The first six items are common to
// both; the arguments stand at position 7 in version 3 and at 10 in version 4. As with Monitor,
// PlatformVersion must match.
Items Event(int version, const std::string& type, const std::string& severity,
            const std::string& method, const std::string& arguments) {
  Items items = {T("Form", "Event"), T("Enabled", "1"),       T("Server", "*"),
                 T("Type", type),    T("Severity", severity), T("Method", method)};
  if (version == 4) {
    // Positions 7 to 9 exist in version 4 only. Their text would show up as the arguments of a
    // rule if the parser stored one of these positions by mistake.
    items.push_back(T("Destination", "unread"));
    items.push_back(T("Recipient", "unread"));
    items.push_back(T("Database", "unread"));
  }
  // Stays the last item in both layouts, since it is the one that stores the rule. Take(…, 9) on a
  // version 4 document therefore leaves a document that stores nothing.
  items.push_back(T("Arguments", arguments));
  return items;
}

// A Server document whose 25th item is interval.
Items ServerDocument(const fake::Item& interval) {
  // Items 3 to 24 are filled with the number 7, so a read that is off by a position gives an
  // interval of 7, or none, instead of the value under test.
  Items items = {T("Form", "Server"), T("Enabled", "1")};
  while (items.size() < 24) items.push_back(N("Field" + std::to_string(items.size() + 1), 7));
  items.push_back(interval);
  return items;
}

// Hands one document's items to ScanItem, each name and value in a heap block of exactly its
// size, so that a read past either is caught by the address sanitizer.
void Feed(const Items& items, NoteId note) {
  // Has to come before the first item: it sets the item position back to 0 and clears what the
  // previous document decided. The database counts as one of mixed content here, which is why an
  // unknown form passes without a line on standard error. EndDocument is not called, so documents
  // that stop early expect no line either.
  BeginDocument("NAMES.NSF", note);
  for (const fake::Item& item : items) {
    // An empty name or value gives a block of zero bytes. The pointer is then not null but may not
    // be read, so these cases also check that the parser looks at the length first. No terminator
    // is added, which makes the length the only bound.
    std::unique_ptr<char[]> name(new char[item.name.size()]);
    std::unique_ptr<char[]> value(new char[item.value.size()]);
    std::memcpy(name.get(), item.name.data(), item.name.size());
    std::memcpy(value.get(), item.value.data(), item.value.size());
    // The answer is checked for each item, also after the document has been passed over: ScanItem
    // goes on answering 0 and has to skip the remaining items by itself.
    EXPECT_EQ(0, ScanItem(0, 0, name.get(), static_cast<std::uint16_t>(item.name.size()),
                          value.get(), static_cast<std::uint32_t>(item.value.size()), nullptr));
  }
}

// The model in short: active thresholds, forwarding rules, the interval.
std::string Model() {
  std::string text;
  for (int i = 0; i < kFacilityCount; ++i) {
    // FacilityThresholds and FacilityTable are read with the same index, so both must list the
    // facilities in the same order.
    const ThresholdTable& table = FacilityThresholds[i];
    for (int j = 0; j < table.count; ++j) {
      const ThresholdEntry& entry = table.entries[j];
      // Entries are permanent rows of the model; only the active flag tells a stored threshold
      // from a statistic that is merely listed.
      if (entry.active == 0) continue;
      // A threshold gives a line such as "Mail.Dead > 10". The suffix appears when an entry is
      // active but its facility is not marked monitored; no case expects it, so forgetting the
      // mark fails every case that stores a threshold.
      text += std::string(FacilityTable[i].name) + "." + entry.statName + " " + entry.op + " " +
              std::to_string(entry.threshold) +
              (FacilityTable[i].monitored != 0 ? "" : " (facility not monitored)") + "\n";
    }
  }
  for (int i = 0; i < ForwardCount; ++i) {
    const ForwardEntry& row = ForwardList[i];
    // The single characters are turned into strings first, because adding a char to a literal
    // would move a pointer instead of joining text. Empty arguments leave nothing behind the bar,
    // as in "C B a|".
    text += std::string(1, row.eventType) + " " + std::string(1, row.severityClass) + " " +
            row.command + "|" + row.arguments + "\n";
  }
  // An interval of 0 is left out, so a case that expects an empty model cannot tell a stored 0
  // from an interval that was not set.
  if (MonitorInterval != 0) text += "interval " + std::to_string(MonitorInterval) + "\n";
  return text;
}

// Used by the tests that touch the global model. The number and conversion tests need no model and
// use plain TEST.
class ParserTest : public ModelTest {};

// One run of the parser over a few documents, with everything it may leave behind. Because log and
// err default to empty, a case that leaves them out also demands that nothing was logged or
// written.
struct ScanCase {
  const char* what;
  int version;
  std::vector<Items> documents;
  std::string model;         // Model() afterwards
  std::string log = "";      // what LogMessage logged
  std::string err = "";      // what went to standard error
};

// Runs each case on a fresh model and compares the model, the log and standard error in full. An
// unexpected extra message therefore fails a case even when the model is right.
void RunCases(const std::vector<ScanCase>& cases) {
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Parser, model and log are global, so they are cleared before each case; otherwise the rules
    // or log lines of one case would count in the next.
    fake::Reset();
    ResetConfiguration();
    // Clears the rows themselves too, so no text of an earlier case is left in a row that this
    // case fills.
    std::memset(ForwardList, 0, sizeof(ForwardEntry) * kForwardRows);
    // Must be set before the first Feed, since it decides at which positions the parser looks for
    // the values.
    PlatformVersion = c.version;
    testing::internal::CaptureStderr();
    NoteId note = 1;
    // Documents get the note ids 1, 2 and so on, in order. That is why a message about the first
    // document names note 0x00000001.
    for (const Items& document : c.documents) Feed(document, note++);
    // Ends the capture before the checks. GoogleTest allows one capture of standard error at a
    // time, so each start needs this call before the next case begins.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.model, Model());
    EXPECT_EQ(c.log, fake::Log());
    EXPECT_EQ(c.err, err);
  }
}

TEST_F(ParserTest, StatisticMonitorDocuments) {
  // With replaces an item by its position counted from 1, as the parser counts, so these two lists
  // also serve as the base for small changes.
  Items v3 = Monitor(3, "Mail.Dead", ">", 10);
  Items v4 = Monitor(4, "Mail.Dead", ">", 10);
  // Item 2 lets a document through when it begins with "0" just as with "1"; other beginnings are
  // covered by the next test. The facility ends at the first dot, so "Server.Users.Peak.Time" is
  // the statistic "Users.Peak.Time" of Server. Blanks in a name count, and the operator character
  // is stored unchecked.
  RunCases({
      {"version 3 layout", 3, {v3}, "Mail.Dead > 10\n"},
      {"version 4 layout", 4, {v4}, "Mail.Dead > 10\n"},
      {"version 3: comparison 5, threshold 6, 7 ignored", 3,
       {{T("Form", "Statistic Monitor"), T("E", "1"), T("S", "*"), T("St", "Mem.Free"),
         T("Op", "<"), N("Th", 5), N("Seven", 99), T("Eight", ">")}},
       "Mem.Free < 5\n"},
      {"version 4: 5 ignored, comparison 6, threshold 7", 4,
       {{T("Form", "Statistic Monitor"), T("E", "1"), T("S", "*"), T("St", "Mem.Free"),
         T("Five", ">"), T("Op", "<"), N("Th", 7)}},
       "Mem.Free < 7\n"},
      {"names beyond the first item do not matter", 4,
       {{T("Form", "Statistic Monitor"), T("a", "0"), T("b", ""), T("c", "Disk.Fixed"),
         T("d", ""), T("e", ">"), N("f", 1)}},
       "Disk.Fixed > 1\n"},
      {"second item beginning with 0", 4, {With(v4, 2, T("Enabled", "0"))}, "Mail.Dead > 10\n"},
      {"statistic with further dots", 4, {Monitor(4, "Server.Users.Peak.Time", ">", 1)},
       "Server.Users.Peak.Time > 1\n"},
      {"Mem.Allocated.Process", 4, {Monitor(4, "Mem.Allocated.Process", "<", 3)},
       "Mem.Allocated.Process < 3\n"},
      {"statistic with its blank", 4, {Monitor(4, "Comm.NumOld SessionsClosed", ">", 2)},
       "Comm.NumOld SessionsClosed > 2\n"},
      {"trailing blank kept", 4, {Monitor(4, "Server.Trans.PerMinute ", ">", 2)},
       "Server.Trans.PerMinute  > 2\n"},
      {"any operator character is stored", 4, {Monitor(4, "Mail.Dead", "=", 3)},
       "Mail.Dead = 3\n"},
      {"the later monitor of a statistic wins", 4,
       {Monitor(4, "Mail.Dead", ">", 10), Monitor(4, "Mail.Dead", "<", 4)}, "Mail.Dead < 4\n"},
      {"thresholds truncate toward zero", 4,
       {Monitor(4, "Mail.Dead", ">", 99.99), Monitor(4, "Mail.Waiting", "<", -2.7)},
       "Mail.Dead > 99\nMail.Waiting < -2\n"},
  });
}

// Two kinds of refusal are kept apart here. Documents that are not meant for the parser, or name a
// statistic the model lacks, pass in silence; a threshold item of the wrong type or size is
// reported with its position.
TEST_F(ParserTest, DocumentsThatStoreNothing) {
  Items v4 = Monitor(4, "Mail.Dead", ">", 10);
  // 84 characters, more than the 80 bytes the name is compared in. The name begins like the right
  // one, so a comparison of the first four characters alone would accept it.
  std::string longName = "Form" + std::string(80, 'x');
  // The shortened text shows the limit of 40 characters: "1?2" and 37 of the 50 x make 40, then
  // the dots follow. The value cut to 9 bytes holds the type word and 7 data bytes, one too few. A
  // NaN has the right type and size and is dropped without a message.
  RunCases({
      {"first item named form", 4, {With(v4, 1, T("form", "Statistic Monitor"))}, ""},
      {"first item with an empty name", 4, {With(v4, 1, T("", "Statistic Monitor"))}, ""},
      {"first item named Form and a zero byte", 4,
       {With(v4, 1, T(std::string("Form\0", 5), "Statistic Monitor"))}, ""},
      {"first item named Form and 80 more bytes", 4, {With(v4, 1, T(longName, "Statistic Monitor"))},
       ""},
      {"form text in other case", 4, {With(v4, 1, T("Form", "statistic monitor"))}, ""},
      {"unknown form", 4, {With(v4, 1, T("Form", "Person"))}, ""},
      {"first value shorter than its type word", 4, {With(v4, 1, {"Form", std::string(1, '\1')})},
       ""},
      {"first value empty", 4, {With(v4, 1, {"Form", ""})}, ""},
      {"second item beginning with 2", 4, {With(v4, 2, T("Enabled", "2"))}, ""},
      {"second item empty", 4, {With(v4, 2, T("Enabled", ""))}, ""},
      {"second item of one byte", 4, {With(v4, 2, {"Enabled", std::string(1, '\1')})}, ""},
      {"fewer than four items", 4, {Take(v4, 3)}, ""},
      {"no threshold item", 4, {Take(v4, 6)}, ""},
      {"facility without a table", 4, {Monitor(4, "Sem.Free", ">", 1)}, ""},
      {"statistic the table does not list", 4, {Monitor(4, "Disk.Q.Free", ">", 1)}, ""},
      {"name without its blank", 4, {Monitor(4, "Comm.NumOldSessionsClosed", ">", 1)}, ""},
      {"facility in other case", 4, {Monitor(4, "mail.Dead", ">", 1)}, ""},
      {"statistic text without a dot", 4, {Monitor(4, "MailDead", ">", 1)}, ""},
      {"facility part longer than any name", 4,
       {Monitor(4, std::string(250, 'M') + ".Dead", ">", 1)}, ""},
      {"threshold is not a number", 4, {Monitor(4, "Mail.Dead", ">", std::nan(""))}, ""},
      {"threshold is a text", 4, {With(v4, 7, T("Threshold", "10"))}, "", "",
       "Error: Statistic Monitor note 0x00000001 in NAMES.NSF skipped: item 7 is a text "
       "(\"10\"), not a number.\n"},
      // Eight bytes and more of text would read as a made-up number.
      {"threshold is a long text", 4, {With(v4, 7, T("Threshold", "100000000"))}, "", "",
       "Error: Statistic Monitor note 0x00000001 in NAMES.NSF skipped: item 7 is a text "
       "(\"100000000\"), not a number.\n"},
      {"threshold text is shown on one line and shortened", 3,
       {With(Monitor(3, "Mail.Dead", ">", 1), 6, T("Threshold", "1\n2" + std::string(50, 'x')))},
       "", "",
       "Error: Statistic Monitor note 0x00000001 in NAMES.NSF skipped: item 6 is a text "
       "(\"1?2" + std::string(37, 'x') + "...\"), not a number.\n"},
      {"threshold of another type", 4,
       {With(v4, 7, {"Threshold", std::string("\x05\x00", 2) + fake::Number(10).substr(2)})}, "",
       "",
       "Error: Statistic Monitor note 0x00000001 in NAMES.NSF skipped: item 7 is a value of type "
       "0x0005, not a number.\n"},
      {"threshold without a type word", 4, {With(v4, 7, {"Threshold", std::string(1, '\2')})}, "",
       "",
       "Error: Statistic Monitor note 0x00000001 in NAMES.NSF skipped: item 7 is an empty value, "
       "not a number.\n"},
      {"threshold of seven data bytes", 4,
       {With(v4, 7, {"Threshold", fake::Number(10).substr(0, 9)})}, "", "",
       "Error: Statistic Monitor note 0x00000001 in NAMES.NSF skipped: item 7 is a number item "
       "of 7 bytes, too short to hold a number.\n"},
  });
}

TEST_F(ParserTest, EventDocuments) {
  // Type codes 1, 3, 4, 5 and 7 become C, M, R, E and S; 2, 6 and 8 are logged as unsupported.
  // Severity 5 gives G, while 1, 2, 3 and 6 give B. Only the first character counts, so "35" and
  // "54" read as 3 and 5 and give "M G". The texts for unsupported types end without a line break,
  // so they run together in the expected log.
  RunCases({
      {"version 3 rule at item 7", 3, {Event(3, "3", "1", "run.sh", "CN=Hub/O=Corp")},
       "M B run.sh|Hub/Corp\n"},
      {"version 4 rule at item 10", 4, {Event(4, "3", "1", "run.sh", "x")}, "M B run.sh|x\n"},
      {"version 4 document of nine items", 4, {Take(Event(4, "3", "1", "run.sh", "x"), 9)}, ""},
      {"version 3 ignores items 8 to 10", 3,
       {{T("Form", "Event"), T("E", "1"), T("S", "*"), T("T", "5"), T("Sev", "5"), T("M", "cmd"),
         T("A", "seven"), T("8", "eight"), T("9", "nine"), T("10", "ten")}},
       "E G cmd|seven\n"},
      {"type codes", 4,
       {Event(4, "1", "2", "a", ""), Event(4, "4", "3", "b", ""), Event(4, "5", "6", "c", ""),
        Event(4, "7", "5", "d", "")},
       "C B a|\nR B b|\nE B c|\nS G d|\n"},
      {"only the first character of type and severity counts", 4,
       {Event(4, "35", "54", "cmd", "")}, "M G cmd|\n"},
      {"unsupported types are logged", 4,
       {Event(4, "2", "1", "a", ""), Event(4, "6", "1", "b", ""), Event(4, "8", "1", "c", "")}, "",
       "Unsupported event type (Security) ignored.Unsupported event type (Misc) ignored."
       "Unsupported event type (Statistic) ignored."},
      {"other types pass silently", 4,
       {Event(4, "9", "1", "a", ""), Event(4, "0", "1", "b", ""), Event(4, "M", "1", "c", ""),
        Event(4, "", "1", "d", "")},
       ""},
      {"severities outside 1 to 6 pass the document over", 4,
       {Event(4, "3", "7", "a", ""), Event(4, "3", "0", "b", ""), Event(4, "3", "", "c", "")},
       ""},
      {"no severity carried from the document before", 4,
       {Event(4, "3", "5", "first", ""), Event(4, "3", "9", "second", "")}, "M G first|\n"},
      {"built-in methods are logged", 4,
       {Event(4, "3", "1", "Mail", ""), Event(4, "3", "1", "Log", ""),
        Event(4, "3", "1", "PAGE", ""), Event(4, "3", "1", "Relay", "")},
       "",
       "Built-in event (Mail) ignored.\nBuilt-in event (Log) ignored.\n"
       "Built-in event (PAGE) ignored.\nBuilt-in event (Relay) ignored.\n"},
      {"built-in names in other case are commands", 4,
       {Event(4, "3", "1", "relay", ""), Event(4, "3", "1", "Page", "")},
       "M B relay|\nM B Page|\n"},
      {"the text ends at a zero byte", 4,
       {Event(4, "3", "1", std::string("cmd\0junk", 8), std::string("arg\0junk", 8))},
       "M B cmd|arg\n"},
      {"rules keep document order", 3,
       {Event(3, "3", "1", "one", ""), Event(3, "3", "1", "two", "")}, "M B one|\nM B two|\n"},
  });
}

// A text position is read by the value's type word, as a number position is: the bytes of a
// number read as a text would reach a command line as made-up characters.
TEST_F(ParserTest, TextPositionsHoldingNoText) {
  Items monitor = Monitor(3, "Mail.Dead", ">", 10);
  Items event = Event(3, "3", "1", "run.sh", "x");
  // The length is given because the first byte is zero and would otherwise end the literal. The
  // type word is stored low byte first, so these two bytes read as 0x0400.
  std::string other = std::string("\x00\x04", 2) + "abc";
  // A wrong type at a position the parser reads as text drops the whole document and is reported
  // with the value found. The same wrong type at a position the layout does not read changes
  // nothing, as the last case shows.
  RunCases({
      {"arguments a number", 3, {With(event, 7, N("Arguments", 0.1))}, "", "",
       "Error: Event note 0x00000001 in NAMES.NSF skipped: item 7 is a number (0.1), not a text.\n"},
      {"method a number", 3, {With(event, 6, N("Method", 12345))}, "", "",
       "Error: Event note 0x00000001 in NAMES.NSF skipped: item 6 is a number (12345), not a text.\n"},
      {"type a number", 3, {With(event, 4, N("Type", 3))}, "", "",
       "Error: Event note 0x00000001 in NAMES.NSF skipped: item 4 is a number (3), not a text.\n"},
      {"version 4 arguments of another type", 4,
       {With(Event(4, "3", "1", "run.sh", "x"), 10, {"Arguments", other})}, "", "",
       "Error: Event note 0x00000001 in NAMES.NSF skipped: item 10 is a value of type 0x0400, "
       "not a text.\n"},
      {"statistic a number", 3, {With(monitor, 4, N("Statistic", 1.5))}, "", "",
       "Error: Statistic Monitor note 0x00000001 in NAMES.NSF skipped: item 4 is a number (1.5), "
       "not a text.\n"},
      {"operator a number", 3, {With(monitor, 5, N("Operator", 62))}, "", "",
       "Error: Statistic Monitor note 0x00000001 in NAMES.NSF skipped: item 5 is a number (62), "
       "not a text.\n"},
      // Item 2 only switches the document off, silently, as any other item 2 that does.
      {"item 2 a number", 3, {With(event, 2, N("Enabled", 1))}, ""},
      {"form a number", 3, {With(event, 1, N("Form", 1))}, ""},
      {"unread positions may hold anything", 4,
       {With(Monitor(4, "Mail.Dead", ">", 10), 5, N("Unused", 1)),
        With(Event(4, "3", "1", "run.sh", "x"), 8, N("Destination", 2))},
       "Mail.Dead > 10\nM B run.sh|x\n"},
  });
}

TEST_F(ParserTest, EventTextsAreNeverCut) {
  // The longest method that fits: kCommandSize less the terminator.
  std::string method79(79, 'm');
  // The longest arguments that fit once converted: kArgumentsSize less the terminator.
  std::string arguments199(199, 'a');
  // 300 bytes whose first 255 convert to fewer than 200 characters: the cut would pass unseen.
  std::string cutArguments = "a/" + std::string(60, 'x') + "=" + std::string(237, 'b');
  // Two limits apply in turn: 255 bytes for the text as stored, then 199 characters after
  // conversion. "CN=" and 199 characters are 202 as stored and still fit. In the last case exactly
  // 255 bytes stand before the zero byte, and the tail behind it does not count as length.
  RunCases({
      {"method of 79 characters", 4, {Event(4, "3", "1", method79, "")}, "M B " + method79 + "|\n"},
      {"method of 80 characters", 4, {Event(4, "3", "1", method79 + "m", "")}, "", "",
       "Error: Event note 0x00000001 in NAMES.NSF skipped: its method is longer than 79 "
       "characters.\n"},
      {"method of 300 characters", 4, {Event(4, "3", "1", std::string(300, 'm'), "")}, "", "",
       "Error: Event note 0x00000001 in NAMES.NSF skipped: its method is longer than 79 "
       "characters.\n"},
      {"arguments of 199 characters", 4, {Event(4, "3", "1", "cmd", arguments199)},
       "M B cmd|" + arguments199 + "\n"},
      {"arguments of 199 once converted", 4, {Event(4, "3", "1", "cmd", "CN=" + arguments199)},
       "M B cmd|" + arguments199 + "\n"},
      {"arguments of 200 characters", 4, {Event(4, "3", "1", "cmd", arguments199 + "a")}, "", "",
       "Error: Event note 0x00000001 in NAMES.NSF skipped: its arguments are longer than 199 "
       "characters.\n"},
      {"arguments cut at 255 bytes", 4, {Event(4, "3", "1", "cmd", cutArguments)}, "", "",
       "Error: Event note 0x00000001 in NAMES.NSF skipped: its arguments are longer than 255 "
       "characters.\n"},
      {"arguments of exactly 255 bytes and a zero byte", 4,
       {Event(4, "3", "1", "cmd", "CN=a/" + std::string(60, 'x') + "=" + std::string(189, 'b') +
                                      std::string(1, '\0') + "tail")},
       "M B cmd|a/" + std::string(189, 'b') + "\n"},
  });
}

// Feeds the documents directly instead of through RunCases, and relies on the fixture for a
// forward list that is empty at the start.
TEST_F(ParserTest, ThirtyRulesFitAndTheThirtyFirstIsReported) {
  PlatformVersion = 4;
  testing::internal::CaptureStderr();
  // The number serves as note id and as part of the command, so row i must hold "cmd" and i + 1.
  // The document that no longer fits is number 31, note 0x0000001f in the message.
  for (NoteId note = 1; note <= 31; ++note)
    Feed(Event(4, "3", "1", "cmd" + std::to_string(note), ""), note);
  std::string err = testing::internal::GetCapturedStderr();

  // The refused rule must leave the count and the last row as they were; a count of 31 would let
  // readers run past the rules stored.
  EXPECT_EQ(30, ForwardCount);
  EXPECT_STREQ("cmd1", ForwardList[0].command);
  EXPECT_STREQ("cmd30", ForwardList[29].command);
  EXPECT_EQ(
      "Error: Event note 0x0000001f in NAMES.NSF skipped: the forward list already holds 30 "
      "rules.\n",
      err);
}

TEST_F(ParserTest, ServerDocuments) {
  Items server = ServerDocument(N("Interval", 300));
  Items later = server;
  // A 26th item with another number: the interval has to stay 300, so reading must stop once item
  // 25 is stored.
  later.push_back(N("Interval", 5));
  // The interval stands at position 25 in both versions. It follows the number rules of the
  // thresholds: a text or a value too short is reported, a NaN is dropped silently, and 1e12 is
  // held to 2147483647.
  RunCases({
      {"item 25 sets the interval", 3, {server}, "interval 300\n"},
      {"in version 4 as well", 4, {server}, "interval 300\n"},
      {"items after 25 are never read", 4, {later}, "interval 300\n"},
      {"twenty-four items", 4, {Take(server, 24)}, ""},
      {"interval that is no number", 4, {ServerDocument(N("Interval", std::nan("")))}, ""},
      {"interval as a text", 4, {ServerDocument(T("Interval", "300"))}, "", "",
       "Error: Server note 0x00000001 in NAMES.NSF skipped: item 25 is a text (\"300\"), not a "
       "number.\n"},
      {"interval of a type word only", 4,
       {ServerDocument({"Interval", fake::Number(300).substr(0, 2)})}, "", "",
       "Error: Server note 0x00000001 in NAMES.NSF skipped: item 25 is a number item of 0 bytes, "
       "too short to hold a number.\n"},
      {"interval beyond the 32-bit range", 4, {ServerDocument(N("Interval", 1e12))},
       "interval 2147483647\n"},
      {"server text in other case", 4, {With(server, 1, T("Form", "server"))}, ""},
  });
}

// Only a leading "CN=" in capitals goes, and only once, so "CN=CN=Hub" keeps the second. Behind a
// slash the search for "=" runs across further slashes: in "Hub One/Ops/O=Corp" it drops "Ops/O="
// and loses the middle part. With no "=" after the slash the text stays, and without a slash
// "O=Corp" is left alone.
TEST(ConvertArgumentsTest, ShortForms) {
  struct {
    std::string text, converted;
  } cases[] = {
      {"CN=Hub One/OU=Ops/O=Corp", "Hub One/Ops/Corp"},
      {"Hub One/Corp", "Hub One/Corp"},
      {"O=Corp", "O=Corp"},
      {"cn=Hub One", "cn=Hub One"},
      {"Hub One/Ops/O=Corp", "Hub One/Corp"},
      {"", ""},
      {"CN=", ""},
      {"CN=CN=Hub", "CN=Hub"},
      {"Hub/", "Hub/"},
      {"Hub/=Corp", "Hub/Corp"},
      {"Hub//O=Corp", "Hub/Corp"},
      {"/O=Corp", "/Corp"},
      {"echo {StatName} is {Value}", "echo {StatName} is {Value}"},
      {"CN=a/OU=b/OU=c/O=d", "a/b/c/d"},
      {std::string(255, 'x'), std::string(255, 'x')},
      {"CN=" + std::string(252, 'x'), std::string(252, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.converted, ConvertArguments(c.text.c_str()));
  }
}

TEST_F(ParserTest, StoreThreshold) {
  // Both names must match the model exactly, in case and in blanks: "Fixed " is refused although
  // "Fixed" is listed. "Trans.PerMinute" is refused because the listed name ends in a blank, as
  // the monitor test above shows.
  struct {
    const char* facility;
    const char* statName;
    std::string model;   // after storing with '>' and 42
  } cases[] = {
      {"Disk", "Fixed", "Disk.Fixed > 42\n"},
      {"Mem", "SwapFile.Size", "Mem.SwapFile.Size > 42\n"},
      {"Replica", "Successful", "Replica.Successful > 42\n"},
      {"Mail", "WaitingRecipients", "Mail.WaitingRecipients > 42\n"},
      {"Server", "Version.OS2", "Server.Version.OS2 > 42\n"},
      {"Disk", "Volumes", "Disk.Volumes > 42\n"},
      {"Sem", "Fixed", ""},
      {"OS", "Free", ""},
      {"Stats", "Free", ""},
      {"Disk", "fixed", ""},
      {"Disk", "Fixed ", ""},
      {"Server", "Trans.PerMinute", ""},
      {"Nope", "Fixed", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.facility) + "." + c.statName);
    // Each case starts without active thresholds, so Model shows what this one call stored.
    ResetConfiguration();
    StoreThreshold(c.facility, c.statName, '>', 42);
    EXPECT_EQ(c.model, Model());
    // The sum counts the marked facilities: one after a store, none after a refusal. Together with
    // the suffix in Model this shows that the right facility was marked and no other.
    int monitored = 0;
    for (const FacilityEntry& facility : FacilityTable) monitored += facility.monitored;
    EXPECT_EQ(c.model.empty() ? 0 : 1, monitored);
  }
}

TEST_F(ParserTest, StoreThresholdOverwritesAndKeepsTheAlarm) {
  // The entries are packed: their fields are compared as values, never bound by reference.
  StoreThreshold("Mail", "Dead", '>', 10);
  // Raises the alarm by hand, as if the first threshold had been exceeded, so that the second
  // store has a state to preserve. Row 0 of MailTable has to be the statistic Dead for this.
  MailTable[0].alarmed = 1;
  StoreThreshold("Mail", "Dead", '<', -3);
  // The unary plus makes a temporary copy of the field. EXPECT_EQ takes its arguments by
  // reference, and a packed field may not be aligned for one.
  EXPECT_EQ(1, +MailTable[0].active);
  EXPECT_EQ('<', MailTable[0].op);
  EXPECT_EQ(-3, +MailTable[0].threshold);
  // A second store replaces the comparison and the threshold but leaves the alarm flag alone.
  EXPECT_EQ(1, +MailTable[0].alarmed);
  // Mail stands at index 7 of FacilityTable; a change in the order of facilities has to be
  // followed here.
  EXPECT_EQ(1, FacilityTable[7].monitored);
}

TEST(ReadNumberTest, ReadsLittleEndianDoubles) {
  // The highest byte comes last. Read from there the value begins 0x3FF8: exponent 0, so a factor
  // of 1, and the top fraction bit adds a half.
  const unsigned char oneAndAHalf[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
  EXPECT_EQ(1.5, ReadNumber(oneAndAHalf));
  // Begins 0xC000 when read from the last byte: the sign bit is set, the exponent is 1 and the
  // fraction is zero, hence -2.
  const unsigned char minusTwo[8] = {0, 0, 0, 0, 0, 0, 0x00, 0xC0};
  EXPECT_EQ(-2.0, ReadNumber(minusTwo));
}

TEST(ReadNumberTest, WholeNumbers) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // The fraction is dropped before the range matters: 2147483647.9 gives the maximum by
  // truncation, 2147483648.0 by being held to the range. Infinities are held too and count as
  // numbers, unlike a NaN.
  struct {
    double number;
    std::int32_t whole;
  } cases[] = {
      {0, 0},           {80.9, 80},       {-2.7, -2},          {0.999, 0},
      {-0.999, 0},      {99.99, 99},      {2147483647.0, kMax}, {2147483647.9, kMax},
      {2147483648.0, kMax}, {1e300, kMax}, {kInfinity, kMax},   {-2147483648.0, kMin},
      {-2147483648.9, kMin}, {-2147483649.0, kMin}, {-kInfinity, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    std::string value = fake::Number(c.number);
    // A start value that no case expects, so a call that answers true without writing the result
    // is noticed.
    std::int32_t whole = 12345;
    // Asserted rather than expected, because the number means nothing when the call fails.
    ASSERT_TRUE(ReadWholeNumber(value.data(), value.size(), &whole));
    EXPECT_EQ(c.whole, whole);
  }
}

TEST(ReadNumberTest, NoValue) {
  std::string number = fake::Number(10);
  struct {
    const char* what;
    // The values shrink step by step below the ten bytes a number needs; the first has full length
    // and is refused for its content alone.
    std::string value;
  } refused[] = {
      {"not a number", fake::Number(std::nan(""))},
      {"seven data bytes", number.substr(0, 9)},
      {"type word only", number.substr(0, 2)},
      {"one byte", number.substr(0, 1)},
      {"nothing", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // A block of exactly the value's size, so a read of the type word or data before the length
    // check is caught by the address sanitizer.
    std::unique_ptr<char[]> value(new char[c.value.size()]);
    std::memcpy(value.get(), c.value.data(), c.value.size());
    std::int32_t whole = 12345;
    EXPECT_FALSE(ReadWholeNumber(value.get(), c.value.size(), &whole));
    // On failure the caller's variable keeps its old value, so a caller may hold a default there.
    EXPECT_EQ(12345, whole);
  }
  // Bytes beyond the eighth do not matter.
  std::string longer = number + "xy";
  std::int32_t whole = 0;
  EXPECT_TRUE(ReadWholeNumber(longer.data(), longer.size(), &whole));
  EXPECT_EQ(10, whole);
}

}  // namespace

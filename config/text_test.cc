// Tests of the configuration text: the faults of a text with their places, and the round trip of
// texts through the documents and the programs' own loader, written and generated.
#include "config/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "config/parser.h"
#include "config/tuning.h"
#include "tests/model_fixture.h"
#include "tests/text_roundtrip.h"

namespace {

// The two thresholds stand in catalogue order, so the round trip can compare what the model gives
// back without sorting first. The odd values are deliberate inputs: a statistic name with a
// trailing blank, a negative bound, empty arguments, and arguments that the hierarchical-name
// shortening would alter. Tests replace the literal "version = 4" in it, so that spelling has to
// stay.
constexpr const char* kExample = R"(version = 4
interval = 60

[[threshold]]
statistic = "Disk.C.Free"
operator = "<"
value = 1024

[[threshold]]
statistic = "Server.Trans.PerMinute "
operator = ">"
value = -5

[[rule]]
event = "Resource"
severity = "abnormal"
command = "/usr/libexec/marlow/forward-alertmanager"
arguments = ""

[[rule]]
event = "Comm/Net"
severity = "normal"
command = "echo"
arguments = "CN=Hub One/Ops back: {StatName} {Value}"
)";

// Flattens the outcome of a read into one string, "line:column: what" per fault and a line break
// after each, so that a single comparison checks number, order, places and wording at once. A text
// without faults gives the empty string.
std::string Errors(std::string_view text) {
  ConfigurationText configuration;
  std::vector<TextError> errors;
  bool clean = ReadConfigurationText(text, &configuration, &errors);
  std::string shown;
  for (const TextError& error : errors)
    shown += std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.what + "\n";
  // The answer and the list must agree: true with an empty list, false with a filled one. A
  // disagreement adds a line that no expected string holds, so it fails the comparison in
  // whichever test called this.
  if (clean != errors.empty()) shown += "clean answered " + std::to_string(clean) + "\n";
  return shown;
}

TEST(TextTest, ReadsNamedFields) {
  ConfigurationText configuration;
  std::vector<TextError> errors;
  ASSERT_TRUE(ReadConfigurationText(kExample, &configuration, &errors)) << Errors(kExample);
  EXPECT_EQ(4, configuration.version);
  EXPECT_EQ(60, configuration.interval);
  ASSERT_EQ(2u, configuration.thresholds.size());
  // The blank at the end belongs to the catalogue's name; a reader that trimmed it would no longer
  // find the statistic.
  EXPECT_EQ("Server.Trans.PerMinute ", configuration.thresholds[1].statistic);
  EXPECT_EQ('>', configuration.thresholds[1].op);
  EXPECT_EQ(-5, configuration.thresholds[1].value);
  ASSERT_EQ(2u, configuration.rules.size());
  // The words of the text become the letters ForwardEntry uses: "Resource" is 'E' and "abnormal"
  // is 'B', while in the second rule "Comm/Net" is 'C' and "normal" is 'G'.
  EXPECT_EQ('E', configuration.rules[0].eventType);
  EXPECT_EQ('B', configuration.rules[0].severityClass);
  EXPECT_EQ('C', configuration.rules[1].eventType);
  EXPECT_EQ('G', configuration.rules[1].severityClass);

  // Version 4 without an interval takes the one the task takes.
  ASSERT_TRUE(ReadConfigurationText("version = 4\n", &configuration, &errors));
  // The same object still held 60 from the first read, so 900 also shows that a read does not let
  // an earlier interval stand.
  EXPECT_EQ(900, configuration.interval);
}

// Every fault, one line each, with its line and column; a text with faults is never used.
TEST(TextTest, FaultsWithTheirPlaces) {
  const std::string rule = "[[rule]]\nevent = \"Mail\"\nseverity = \"abnormal\"\n";
  // Each case gives the complete expected output, so an additional fault fails it as much as a
  // missing one. A bad value is placed where the value starts: in command = "..." that is column
  // 11. A missing field has no place of its own and takes the start of its table, or 1:1 at the
  // top level. Lengths are probed one past the limit, 80 for 79 and 200 for 199. The 150 slashes
  // fit the 199 bytes, but each gains a "=" in the document, and 300 exceeds 255.
  struct Case {
    std::string text;
    std::string errors;
  } cases[] = {
      {"version = 4\ncolour = 1\n",
       "2:1: unknown field \"colour\" (version, interval, [[threshold]], [[rule]])\n"},
      {"interval = 60\n",
       "1:1: missing field \"version\": 4 keeps the configuration in EVENTS4.NSF, 3 (older "
       "servers) in NAMES.NSF; a new data directory takes 4\n"},
      {"version = \"4\"\n",
       "1:11: version is a text (\"4\"): a number is written without quotes, version = 4\n"},
      {"version = true\n", "1:11: version is true, not a whole number such as 60\n"},
      {"version = 5\n", "1:11: version 5 is neither 3 nor 4\n"},
      {"version = 3\n",
       "1:1: missing field \"interval\": on version 3 the task never passes without one\n"},
      {"version = 3\ninterval = 0\n",
       "2:12: interval 0: the task never passes on an interval below 1\n"},
      {"version = 4\ninterval = \"60\"\n",
       "2:12: interval is a text (\"60\"): a number is written without quotes, interval = 60\n"},
      {"version = 4\ninterval = \"a minute\"\n",
       "2:12: interval is a text (\"a minute\"), not a whole number such as 60\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"Mail.Ded\"\noperator = \">\"\nvalue = 1\n",
       "3:13: unknown statistic \"Mail.Ded\": none of the catalogue in marlow.toml(5)\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"Sem.Free\"\noperator = \">\"\nvalue = 1\n",
       "3:13: unknown statistic \"Sem.Free\": none of the catalogue in marlow.toml(5)\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"Server.Trans.PerMinute\"\noperator = \">\"\nvalue = 1\n",
       "3:13: unknown statistic \"Server.Trans.PerMinute\": the catalogue's name is "
       "\"Server.Trans.PerMinute \", with a trailing blank (letter case and blanks count)\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"comm.numoldsessionsclosed\"\noperator = \">\"\n"
       "value = 1\n",
       "3:13: unknown statistic \"comm.numoldsessionsclosed\": the catalogue's name is "
       "\"Comm.NumOld SessionsClosed\" (letter case and blanks count)\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"Mail.Dead\"\noperator = \">=\"\nvalue = 1\n",
       "4:12: operator \">=\" is neither \"<\" nor \">\"\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"Mail.Dead\"\noperator = \">\"\nvalue = 99.5\n",
       "5:9: value is 99.5, not a whole number such as 60\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"Mail.Dead\"\noperator = \">\"\nvalue = 2147483648\n",
       "5:9: value 2147483648 is outside -2147483648 to 2147483647\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"Mail.Dead\"\nop = \">\"\nvalue = 1\n",
       "2:1: [[threshold]] lacks \"operator\": each needs statistic, operator and value\n"
       "4:1: unknown field \"op\" in [[threshold]] (statistic, operator, value, warning, clear, "
       "for, clear_for)\n"},
      {"version = 4\n[[threshold]]\nstatistic = \"Mail.Dead\"\noperator = \">\"\nvalue = 1\n"
       "[[threshold]]\nstatistic = \"Mail.Dead\"\noperator = \"<\"\nvalue = 2\n",
       "7:13: statistic \"Mail.Dead\" already has a threshold, at line 3\n"},
      {"version = 4\n" + rule + "command = \"" + std::string(80, 'x') + "\"\n",
       "5:11: command is 80 bytes long; a rule holds at most 79\n"},
      {"version = 4\n" + rule + "command = \"Log\"\n",
       "5:11: command \"Log\" is a method the server carries out itself; the task would pass the "
       "rule over\n"},
      {"version = 4\n" + rule + "command = \"echo\"\narguments = \"" + std::string(200, 'a') + "\"\n",
       "6:13: arguments are 200 bytes long; a rule holds at most 199\n"},
      {"version = 4\n" + rule + "command = \"echo\"\narguments = \"" + std::string(150, '/') + "\"\n",
       "6:13: arguments with their 150 \"/\" take more than the 255 bytes a document holds\n"},
      {"version = 4\n" + rule + "command = \"echo\\u0000rm\"\n", "5:11: command holds a NUL character\n"},
      {"version = 4\n" + rule + "command = \"\"\n",
       "5:11: command is empty: a rule needs a program to run\n"},
      {"version = 4\n" + rule + "command = \"  \"\n",
       "5:11: command is only blanks: a rule needs a program to run\n"},
      {"version = 4\n" + rule + "command = \"echo\"\narguments = \"x\\nrm -rf /\"\n",
       "6:13: arguments hold a control character (U+000A, a line break) at byte 2: a rule's "
       "command line is one line of plain text\n"},
      {"version = 4\n" + rule + "command = \"echo\\u0085\"\narguments = \"a\\tb\"\n",
       "5:11: command holds a control character (U+0085) at byte 5: a rule's command line is one "
       "line of plain text\n"},
      {"version = 4\n[[rule]]\nevent = \"Mail\"\n",
       "2:1: [[rule]] lacks \"severity\" and \"command\": each needs event, severity and command\n"},
      {"version = 4\n" + rule + "command = 5\n",
       "5:11: command is a number (5), not a text: write it in quotes\n"},
      {"version = 4\n[[rule]]\nevent = \"Security\"\nseverity = \"fatal\"\ncommand = \"echo\"\n",
       "3:9: event \"Security\" is none of Comm/Net, Mail, Replication, Resource, Server\n"
       "4:12: severity \"fatal\" is neither \"abnormal\" nor \"normal\"\n"},
      {"version = 4\nthreshold = 5\n", "2:13: threshold must be written as [[threshold]] tables\n"},
      {"version = 4\nversion = 3\n",
       "2:11: Error while parsing key-value pair: cannot redefine existing integer 'version'\n"},
  };
  for (const Case& c : cases) {
    // The cases share one assertion, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.errors, Errors(c.text));
  }

  std::string rules = "version = 4\n";
  for (int i = 0; i < 31; ++i) rules += rule + "command = \"echo\"\n";
  EXPECT_EQ("122:1: more than 30 rules: the task holds 30 and passes over the rest\n",
            Errors(rules));
}

// A suite name apart from TextTest is needed because GoogleTest wants every test of a suite to use
// the same fixture class. The tests here load documents into the model, which is shared state;
// those of TextTest work on texts and strings alone.
class TextRoundTripTest : public ModelTest {};

// What apply writes, the task reads as written; export writes it back as the same text.
TEST_F(TextRoundTripTest, ThroughTheDocumentsOfBothVersions) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    std::string text = kExample;
    // 11 is the length of "version = 4". If the literal were not in the text, find would answer
    // npos and replace would throw instead of quietly testing version 4 twice.
    text.replace(text.find("version = 4"), 11, "version = " + std::to_string(version));
    ConfigurationText configuration;
    std::vector<TextError> errors;
    ASSERT_TRUE(ReadConfigurationText(text, &configuration, &errors));
    // First half of the trip: the parsed configuration becomes documents, and the loader's reading
    // of them must equal it.
    ConfigurationText read = roundtrip::ThroughDocuments(configuration);
    // The model keeps thresholds in the catalogue's order: Disk comes before Server.
    EXPECT_TRUE(read == configuration);
    // The arguments that begin with "CN=" and hold a "/" survive the shortening.
    EXPECT_EQ("CN=Hub One/Ops back: {StatName} {Value}", read.rules[1].arguments);
    // Second half: what was loaded is written and parsed again. The comparison is between
    // configurations, not texts, since layout and omitted defaults may differ from the
    // hand-written example.
    std::string written = WriteConfigurationText(read, {});
    ConfigurationText again;
    ASSERT_TRUE(ReadConfigurationText(written, &again, &errors)) << written;
    EXPECT_TRUE(again == configuration) << written;
  }
}

TEST(TextTest, DocumentArgumentsUndoTheShortening) {
  // Texts where adding and removing could go out of step: a "/" already followed by "=" ("a/=b" is
  // held as "a/==b"), a "/" at the very end, two in a row inside a URL, and a leading "CN=", which
  // gets a second one in front so that the shortening takes that and leaves the original.
  for (const char* arguments : {"", "CN=Hub One/OU=Ops/O=Corp", "curl http://hub/alert?id=5",
                                "a/=b", "/", "CN=", "x/y/z=", "CN=CN=/"}) {
    SCOPED_TRACE(arguments);
    // DocumentArguments has to be the inverse of ConvertArguments for any text; if either changes
    // alone, rules run with arguments other than those written.
    EXPECT_EQ(arguments, ConvertArguments(DocumentArguments(arguments).c_str()));
  }
}

// What export writes of what the text cannot say: as comments, never as a wrong text, and each
// named; what a review would not see is escaped.
TEST(TextTest, WritesWhatItCannotSayAsComments) {
  ConfigurationText configuration;
  // From here each entry breaks one rule of the text format, except the last rule, which is valid
  // and must survive among its refused neighbours.
  configuration.interval = 0;
  configuration.thresholds.push_back({"Mail.Dead", '=', 5});
  configuration.rules.push_back({'M', 'B', "echo \xff", ""});
  configuration.rules.push_back({'M', 'G', "echo \"quoted\"\n", ""});
  configuration.rules.push_back({'M', 'G', "", "x"});
  // A tab is allowed, and so are U+202E, which reverses the display direction, and U+200B, which
  // has no width. Both are invisible to a reader, so the writer is expected to escape them rather
  // than refuse the rule.
  configuration.rules.push_back({'M', 'G', "echo \"quoted\"", "a\tb \xe2\x80\xae\xe2\x80\x8b"});
  TextRemarks remarks;
  // Copied raw, the line break would end the comment, and "line two" would then stand in the file
  // as TOML.
  remarks.header.push_back("line one\nline two \xc2\x85");
  // The remarks are indexed by the configuration's rules, including those that are not written, so
  // the remark for the one rule that is written sits at index 3.
  remarks.arguments = {"", "", "", "the document holds CN=x"};
  std::vector<std::string> unwritten;
  std::string text = WriteConfigurationText(configuration, remarks, &unwritten);
  // The order is that of the configuration: interval, thresholds, then rules, numbered from 1.
  // Bytes and control characters appear escaped, which keeps each message printable and on one
  // line.
  EXPECT_EQ(std::vector<std::string>({
                "the interval is 0, so the task never passes; a text takes 1 to 2147483647",
                "the threshold of \"Mail.Dead\" has the operator \"=\", which never raises or "
                "clears an alarm",
                "rule 1 (echo \\xFF) holds bytes that are not UTF-8",
                "rule 2 (echo \"quoted\"\\n) holds a control character, which a text refuses",
                "rule 3 () has no command"}),
            unwritten);
  // Without its interval the text is one that apply refuses; the rest reads back.
  text.replace(text.find("# Not written: the interval"), 0, "interval = 1\n");
  ConfigurationText read;
  std::vector<TextError> errors;
  ASSERT_TRUE(ReadConfigurationText(text, &read, &errors)) << text << Errors(text);
  EXPECT_TRUE(read.thresholds.empty());
  // Of four rules only the last comes back; the other three and the threshold are comments, which
  // the reader passes over.
  ASSERT_EQ(1u, read.rules.size());
  EXPECT_EQ("echo \"quoted\"", read.rules[0].command);
  EXPECT_EQ("a\tb \xe2\x80\xae\xe2\x80\x8b", read.rules[0].arguments);
  EXPECT_NE(std::string::npos, text.find("arguments = \"a\\tb \\u202E\\u200B\"")) << text;
  EXPECT_NE(std::string::npos, text.find("# line one\\nline two \\u0085\n")) << text;
}

// Generated configurations of both versions: the documents give back exactly what the text said.
TEST_F(TextRoundTripTest, GeneratedConfigurations) {
  // Filled facility by facility and entry by entry, so a name's index is its rank in the
  // catalogue. The sort further down relies on that order, which is why the shuffle works on a
  // copy.
  std::vector<std::string> statistics;
  for (int i = 0; i < kFacilityCount; ++i)
    for (int j = 0; j < FacilityThresholds[i].count; ++j)
      statistics.push_back(std::string(FacilityTable[i].name) + "." +
                           FacilityThresholds[i].entries[j].statName);
  const char letters[] = {'C', 'M', 'R', 'E', 'S'};
  // Pieces of texts: plain characters, the ones TOML escapes, the shortening's "/", "=" and
  // "CN=", and a character of two bytes.
  const std::vector<std::string> pieces = {"a", "Z", "0", " ", "/", "=", "CN=", ".", "{Value}",
                                           "$", "\"", "'", "\\", "\t", "\xe2\x80\xae", "\xc3\xa9"};
  // The fixed seed makes a failure repeatable. The engine's numbers are set by the C++ standard,
  // but how std::shuffle uses them is not, so another standard library may generate other
  // configurations.
  std::mt19937 random(25);
  // Makes a text of 0 to most pieces. The bound counts pieces, not bytes, and "{Value}" alone has
  // 7. Raising the bounds used below brings texts nearer to the limits of 79 bytes for a command
  // and 199 for arguments, where the reader refuses them and the test fails.
  auto text = [&](std::size_t most) {
    std::string made;
    for (std::size_t n = random() % (most + 1); n > 0; --n) made += pieces[random() % pieces.size()];
    return made;
  };
  for (int round = 0; round < 300; ++round) {
    ConfigurationText configuration;
    configuration.version = random() % 2 == 0 ? 3 : 4;
    // The remainder is 0 to 2147483646, so adding 1 gives exactly the range a text accepts, 1 to
    // 2147483647, without overflow.
    configuration.interval = static_cast<std::int32_t>(random() % 0x7FFFFFFF) + 1;
    std::vector<std::string> pool = statistics;
    std::shuffle(pool.begin(), pool.end(), random);
    for (std::size_t n = random() % 8; n > 0; --n) {
      // Taking names off the end of the shuffled pool keeps them distinct; a second threshold for
      // one statistic would be a fault. The cast turns the upper half of the 32-bit numbers
      // negative, so both signs occur.
      configuration.thresholds.push_back({pool.back(), random() % 2 == 0 ? '<' : '>',
                                          static_cast<std::int32_t>(random())});
      pool.pop_back();
    }
    // 0 to 30 rules, up to the most a text may hold.
    for (std::size_t n = random() % 31; n > 0; --n) {
      // The "cmd" prefix keeps a command from being empty or only blanks, which the reader
      // refuses. Braced initialisers are evaluated from left to right, so the order of the random
      // draws is fixed too.
      configuration.rules.push_back({letters[random() % 5], random() % 2 == 0 ? 'G' : 'B',
                                     "cmd" + text(20), text(40)});
    }
    std::string written = WriteConfigurationText(configuration, {});
    ConfigurationText read;
    std::vector<TextError> errors;
    ASSERT_TRUE(ReadConfigurationText(written, &read, &errors)) << written << Errors(written);
    ConfigurationText loaded = roundtrip::ThroughDocuments(read);
    // The model orders thresholds by the catalogue; the text, as it was written.
    ConfigurationText expected = read;
    // Sorts by index in statistics. The names are distinct, so no two thresholds tie. Only
    // thresholds are reordered; rules must come back in the order written, since that is the order
    // of the forward list.
    std::stable_sort(expected.thresholds.begin(), expected.thresholds.end(),
                     [&](const ThresholdText& a, const ThresholdText& b) {
                       return std::find(statistics.begin(), statistics.end(), a.statistic) <
                              std::find(statistics.begin(), statistics.end(), b.statistic);
                     });
    // Stops at the first round that differs and prints the text that went in and the one that came
    // out.
    ASSERT_TRUE(loaded == expected) << written << WriteConfigurationText(loaded, {});
  }
}

// One threshold for each kind of amount: a size with a unit beside a plain number, shares with
// every tuning field, and plain numbers with only a clear level. The tables follow the catalogue's
// order and the warning rule comes last, because that is how the model gives them back and the
// test compares without sorting.
constexpr const char* kTuned = R"(version = 4
interval = 60

[[threshold]]
statistic = "Mem.Free"
operator = "<"
value = "1 GiB"
warning = 2048

[[threshold]]
statistic = "Disk.C.Free"
operator = "<"
value = "10 %"
warning = "20 %"
clear = "25 %"
for = 3
clear_for = 2

[[threshold]]
statistic = "Mail.Dead"
operator = ">"
value = 10
clear = 5

[[rule]]
event = "Resource"
severity = "abnormal"
command = "echo"
arguments = "down"

[[rule]]
event = "Resource"
severity = "warning"
command = "echo"
arguments = "CN=Hub One/Ops warning {StatName}"
)";

// The tuning goes through documents of its own; the threshold documents hold what the task
// compares without it: the size in MiB, a bound never crossed for a share.
TEST_F(TextRoundTripTest, TuningThroughItsOwnDocuments) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    std::string text = kTuned;
    text.replace(text.find("version = 4"), 11, "version = " + std::to_string(version));
    ConfigurationText configuration;
    std::vector<TextError> errors;
    ASSERT_TRUE(ReadConfigurationText(text, &configuration, &errors)) << Errors(text);
    ASSERT_EQ(3u, configuration.thresholds.size());
    // "1 GiB" is held in the statistic's unit, MiB, hence 1024.
    EXPECT_EQ(1024, configuration.thresholds[0].value);
    EXPECT_EQ(ShareDocumentThreshold('<'), configuration.thresholds[1].value);
    // Its value is a plain number; the clear level alone makes it tuned.
    EXPECT_TRUE(IsTuned(configuration.thresholds[2]));
    ConfigurationText read = roundtrip::ThroughDocuments(configuration);
    EXPECT_TRUE(read == configuration) << WriteConfigurationText(read, {});
    // The warning rule runs its arguments as written: no hierarchical name is shortened.
    ASSERT_EQ(2u, read.rules.size());
    EXPECT_EQ('W', read.rules[1].severityClass);
    EXPECT_EQ("CN=Hub One/Ops warning {StatName}", read.rules[1].arguments);
    std::string written = WriteConfigurationText(read, {});
    // The amounts must return as they were spelt. Writing value instead would give 1024 for "1
    // GiB" and the substitute bound for "10 %".
    EXPECT_NE(std::string::npos, written.find("value = \"10 %\"\nwarning = \"20 %\"\nclear = "
                                              "\"25 %\"\nfor = 3\nclear_for = 2\n")) << written;
    EXPECT_NE(std::string::npos, written.find("value = \"1 GiB\"\nwarning = 2048\n")) << written;
    ConfigurationText again;
    ASSERT_TRUE(ReadConfigurationText(written, &again, &errors)) << written;
    EXPECT_TRUE(again == read) << written;
  }
}

// A text without tuning writes no document of it, and reads back with none.
TEST_F(TextRoundTripTest, NoTuningNoDocumentOfIt) {
  ConfigurationText configuration;
  std::vector<TextError> errors;
  ASSERT_TRUE(ReadConfigurationText(kExample, &configuration, &errors));
  // The first item holds the form's name as text, and substr(2) steps over the two-byte type word
  // in front of it.
  for (const DocumentItems& document : ConfigurationDocuments(configuration))
    EXPECT_FALSE(IsTuningForm(document[0].value.substr(2)));
  // Called for its effect on the model; the result is not needed, as the flag checked next is set
  // or left unset by the load.
  roundtrip::ThroughDocuments(configuration);
  EXPECT_FALSE(TuningInUse);
}

TEST(TextTest, TuningFaultsWithTheirPlaces) {
  const std::string head = "version = 4\n[[threshold]]\n";
  // A fault in how one value is written is placed at that value, as 5:9 for "10 GB"; one found by
  // weighing an amount against its statistic, its range or another field is placed at the table,
  // 2:1. A warning equal to the value is refused, while clear may equal the level it is measured
  // against, which is the warning where there is one: 6 lies below 10 but not below 5. In MiB,
  // 3000 TiB is 3145728000, beyond 32 bits signed.
  struct Case {
    std::string fields;
    std::string errors;
  } cases[] = {
      {"statistic = \"Mail.Dead\"\noperator = \">\"\nvalue = 10\nwarning = 12\n",
       "2:1: warning \"12\" must lie below value \"10\": it is the level before it\n"},
      {"statistic = \"Mail.Dead\"\noperator = \"<\"\nvalue = 10\nwarning = 10\n",
       "2:1: warning \"10\" must lie above value \"10\": it is the level before it\n"},
      {"statistic = \"Mail.Dead\"\noperator = \">\"\nvalue = 10\nclear = 11\n",
       "2:1: clear \"11\" must lie on the normal side of value \"10\" (below it, or at it)\n"},
      {"statistic = \"Mail.Dead\"\noperator = \">\"\nvalue = 10\nwarning = 5\nclear = 6\n",
       "2:1: clear \"6\" must lie on the normal side of warning \"5\" (below it, or at it)\n"},
      {"statistic = \"Mail.Dead\"\noperator = \">\"\nvalue = \"10 GiB\"\n",
       "2:1: value \"10 GiB\": Mail.Dead is no size, so its value takes no unit; write the "
       "number alone\n"},
      {"statistic = \"Mem.Free\"\noperator = \"<\"\nvalue = \"10 %\"\n",
       "2:1: value \"10 %\": a share in % is said only of a drive's free space, Disk.C.Free to "
       "Disk.M.Free\n"},
      {"statistic = \"Disk.C.Free\"\noperator = \"<\"\nvalue = \"10 %\"\nwarning = 2048\n",
       "2:1: warning \"2048\": value, warning and clear are all shares in %, or none is\n"},
      {"statistic = \"Disk.C.Free\"\noperator = \"<\"\nvalue = \"101 %\"\n",
       "2:1: value \"101 %\" is more than the whole drive\n"},
      {"statistic = \"Mem.Free\"\noperator = \"<\"\nvalue = \"1000 KiB\"\n",
       "2:1: value \"1000 KiB\" is no whole number of MiB, the unit of Mem.Free\n"},
      {"statistic = \"Mem.Free\"\noperator = \"<\"\nvalue = \"3000 TiB\"\n",
       "2:1: value \"3000 TiB\" is outside -2147483648 to 2147483647 in its unit\n"},
      {"statistic = \"Mem.Free\"\noperator = \"<\"\nvalue = \"10 GB\"\n",
       "5:9: value \"10 GB\" has the unit \"GB\", none of KiB, MiB, GiB, TiB or %\n"},
      {"statistic = \"Mem.Free\"\noperator = \"<\"\nvalue = \"-1 GiB\"\n",
       "5:9: value \"-1 GiB\" is below 0, which no size or share is\n"},
      {"statistic = \"Mem.Free\"\noperator = \"<\"\nvalue = 1\nwarning = \"12\"\n",
       "6:11: warning is a text (\"12\"): a number is written without quotes, warning = 12\n"},
      {"statistic = \"Mail.Dead\"\noperator = \">\"\nvalue = 10\nfor = 0\nclear_for = 100001\n",
       "6:7: for 0: a change stands 1 to 100000 passes before it counts\n"
       "7:13: clear_for 100001: a change stands 1 to 100000 passes before it counts\n"},
      {"statistic = \"Mail.Dead\"\noperator = \">\"\nvalue = 10\nfor = \"3\"\n",
       "6:7: for is a text (\"3\"): a number is written without quotes, for = 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(c.errors, Errors(head + c.fields));
  }

  // Thirty rules and thirty warning rules fit; the thirty-first of either does not.
  std::string rules = "version = 4\n";
  // The two kinds alternate, so a single count over both would already fail at the sixteenth pair.
  for (int i = 0; i < 30; ++i) {
    rules += "[[rule]]\nevent = \"Mail\"\nseverity = \"abnormal\"\ncommand = \"echo\"\n";
    rules += "[[rule]]\nevent = \"Mail\"\nseverity = \"warning\"\ncommand = \"echo\"\n";
  }
  EXPECT_EQ("", Errors(rules));
  rules += "[[rule]]\nevent = \"Mail\"\nseverity = \"warning\"\ncommand = \"echo\"\n";
  EXPECT_EQ("242:1: more than 30 warning rules: the task holds 30\n", Errors(rules));
}

}  // namespace

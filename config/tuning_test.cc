// Tests of the tuning's reader: what a document of the tuning's forms stores, and why one is
// passed over; and the amounts with their units.
#include "config/tuning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model.h"
#include "config/parser.h"
#include "config/text.h"
#include "tests/model_fixture.h"

namespace {

std::vector<std::string> findings;

void KeepFinding(const char*, NoteId, const char* form, const char* reason) {
  findings.push_back(std::string(form) + ": " + reason);
}

class TuningTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    findings.clear();
    ConfigurationReasons = KeepFinding;
    StoreThreshold("Mail", "Dead", '>', 10);
    StoreThreshold("Disk", "C.Free", '<', ShareDocumentThreshold('<'));
    StoreThreshold("Mem", "Free", '<', 1024);
    StoreThreshold("Mail", "Waiting", '=', 3);
  }
  void TearDown() override {
    ConfigurationReasons = nullptr;
    ModelTest::TearDown();
  }

  // A tuning document of statistic with texts for value, warning and clear.
  static DocumentItems Tuning(const std::string& statistic, double forPasses,
                              const std::string& value, const std::string& warning,
                              const std::string& clear) {
    return {{"Form", TextValue(kTuningForm)},   {"LayoutCheck", TextValue("1")},
            {"Statistic", TextValue(statistic)}, {"For", NumberValue(forPasses)},
            {"ClearFor", NumberValue(1)},       {"Value", TextValue(value)},
            {"Warning", TextValue(warning)},    {"Clear", TextValue(clear)}};
  }
};

// Each document stores its tuning, or is passed over for one reason, said once.
TEST_F(TuningTest, StoresATuningOrSaysWhyNot) {
  const struct {
    DocumentItems items;
    const char* finding;   // nullptr: stored
  } cases[] = {
      {Tuning("Mail.Dead", 3, "", "7", "5"), nullptr},
      {Tuning("Disk.C.Free", 1, "10 %", "20 %", ""), nullptr},
      {Tuning("Mem.Free", 1, "1 GiB", "", ""), nullptr},
      {Tuning("Mail.Delivered", 3, "", "", ""),
       "Threshold Tuning: no threshold of \"Mail.Delivered\" is configured, so there is nothing "
       "to tune; passed over"},
      {Tuning("Mail.Waiting", 3, "", "", ""),
       "Threshold Tuning: the threshold of \"Mail.Waiting\" compares nothing; passed over"},
      {Tuning("Mail.Dead", 0, "", "", ""),
       "Threshold Tuning: its For or ClearFor is no whole number from 1 to 100000; passed over"},
      {Tuning("Mail.Dead", 1, "", "12", ""),
       "Threshold Tuning: warning \"12\" must lie below value \"10\": it is the level before it; "
       "passed over"},
      {Tuning("Mem.Free", 1, "2 GiB", "", ""),
       "Threshold Tuning: its Value \"2 GiB\" does not agree with the threshold 1024 of the "
       "Statistic Monitor document; passed over"},
      {Tuning("Mail.Dead", 1, "", "7 GiB", ""),
       "Threshold Tuning: warning \"7 GiB\": Mail.Dead is no size, so its value takes no unit; "
       "write the number alone; passed over"},
      {Tuning("Mail.Dead", 1, "", "seven", ""),
       "Threshold Tuning: its Warning \"seven\" is no whole number, with KiB, MiB, GiB, TiB or % "
       "perhaps; passed over"},
      // Texts from the database are quoted on one line: a line break forges no line of its own.
      {Tuning("Mail.\nDead\x1b[2J", 1, "", "", ""),
       "Threshold Tuning: no threshold of \"Mail.?Dead?[2J\" is configured, so there is nothing "
       "to tune; passed over"},
      {Tuning("Mail.Dead", 1, "", "7\nError: forged", ""),
       "Threshold Tuning: its Warning \"7?Error: forged\" has the unit \"?Error: forged\", none of "
       "KiB, MiB, GiB, TiB or %; passed over"},
      {{{"Form", TextValue(kWarningRuleForm)}, {"LayoutCheck", TextValue("1")},
        {"Type", TextValue("3")}, {"Method", TextValue("echo")}, {"Arguments", TextValue("x")}},
       nullptr},
      {{{"Form", TextValue(kWarningRuleForm)}, {"Type", TextValue("2")},
        {"Method", TextValue("echo")}},
       "Warning Event: its Type \"2\" is no event type; passed over"},
      {{{"Form", TextValue(kWarningRuleForm)}, {"Type", TextValue("3")},
        {"Method", TextValue(" ")}},
       "Warning Event: its Method is empty or longer than 79 bytes, or its Arguments longer than "
       "199; passed over"},
  };
  for (const auto& c : cases) {
    ResetTuning();
    findings.clear();
    ReadTuningDocument("EVENTS4.NSF", 7, c.items);
    EXPECT_TRUE(TuningInUse);
    if (c.finding == nullptr) {
      EXPECT_TRUE(findings.empty()) << findings.front();
      EXPECT_EQ(TuningCount + WarningCount, 1);
    } else {
      ASSERT_EQ(findings.size(), 1u) << c.finding;
      EXPECT_EQ(findings[0], c.finding);
      EXPECT_EQ(TuningCount + WarningCount, 0);
    }
  }
  // A share knows the drive whose size it is taken of.
  ResetTuning();
  ReadTuningDocument("EVENTS4.NSF", 7, Tuning("Disk.C.Free", 1, "10 %", "", ""));
  ASSERT_EQ(TuningCount, 1);
  EXPECT_STREQ(TuningTable[0].shareBase, "C.Size");
  // Of two tunings of one threshold the later counts, which the findings say.
  ResetTuning();
  findings.clear();
  ReadTuningDocument("EVENTS4.NSF", 7, Tuning("Mail.Dead", 3, "", "", ""));
  ReadTuningDocument("EVENTS4.NSF", 8, Tuning("Mail.Dead", 5, "", "", ""));
  ASSERT_EQ(TuningCount, 1);
  EXPECT_EQ(TuningTable[0].forPasses, 5);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0], "Threshold Tuning: the threshold of \"Mail.Dead\" has a tuning from an "
                         "earlier document, which this one replaces");
  // A document of another form is no concern of the reader's, and says nothing.
  ResetTuning();
  findings.clear();
  ReadTuningDocument("EVENTS4.NSF", 7, {{"Form", TextValue("Event")}});
  EXPECT_FALSE(TuningInUse);
  EXPECT_TRUE(findings.empty());
}

TEST(AmountTest, ReadsNumbersWithTheirUnits) {
  const struct {
    const char* text;
    const char* shown;      // AmountText of what was read; nullptr: refused
    std::int64_t mebibytes; // AmountInUnit; -1: none (a share)
  } cases[] = {
      {"10", "10", 10},           {"-5", "-5", -5},          {"10 GiB", "10 GiB", 10240},
      {"10GiB", "10 GiB", 10240}, {" 512 MiB ", "512 MiB", 512}, {"2048 KiB", "2048 KiB", 2},
      {"1 TiB", "1 TiB", 1048576}, {"10 %", "10 %", -1},     {"10 gib", nullptr, 0},
      {"-1 MiB", nullptr, 0},     {"", nullptr, 0},          {"GiB", nullptr, 0},
      {"1.5 GiB", nullptr, 0},    {"99999999999999999999", nullptr, 0},
      // Large enough that its KiB would not fit in 64 bits.
      {"1099511627776 TiB", nullptr, 0}, {"4294967297 KiB", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Amount amount;
    std::string why;
    bool read = ReadAmount(c.text, &amount, &why);
    ASSERT_EQ(read, c.shown != nullptr) << why;
    if (!read) continue;
    EXPECT_EQ(AmountText(amount), c.shown);
    std::int64_t number = -1;
    EXPECT_EQ(AmountInUnit(amount, &number), c.mebibytes != -1);
    if (c.mebibytes != -1) {
      EXPECT_EQ(number, c.mebibytes);
    }
  }
  // A fraction is told as one, not as a unit of ".5 GiB".
  Amount fraction;
  std::string why;
  ASSERT_FALSE(ReadAmount("1.5 GiB", &fraction, &why));
  EXPECT_EQ(why, "\"1.5 GiB\" is no whole number; give a fraction in a smaller unit (1536 MiB, "
                 "not 1.5 GiB)");
  // Read, yet beyond what a threshold holds.
  Amount huge;
  ASSERT_TRUE(ReadAmount("9999999 TiB", &huge, &why));
  EXPECT_EQ(TuningFault("Mem.Free", '<', huge, {}, {}, 1, 1),
            "value \"9999999 TiB\" is outside -2147483648 to 2147483647 in its unit");
  Amount odd;
  ASSERT_TRUE(ReadAmount("1000 KiB", &odd, &why));
  std::int64_t number = 0;
  EXPECT_FALSE(AmountInUnit(odd, &number));
}

}  // namespace

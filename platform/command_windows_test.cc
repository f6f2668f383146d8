// The runtime's Windows rules for a value on a command line (QuoteCommandWord) and for the
// variables a command line reads (CheckCommandLine), run under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "startup/nnotes.h"

namespace {

std::string Quoted(const char* word, Status* status) {
  char out[256];
  *status = QuoteCommandWord(word, out, sizeof out);
  return *status == 0 ? out : "";
}

// What the programs' filter lets through stays one word of data for cmd.exe and a batch file;
// what it would never let through is still quoted by the full rule, or refused.
TEST(QuoteCommandWordTest, MakesEachValueOneWordOfData) {
  struct Case {
    const char* word;
    const char* quoted;
  };
  const Case cases[] = {
      {"Mem.Free", "Mem.Free"},
      {"12.5", "12.5"},
      {"-3", "-3"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},   // non-ASCII letters need no quotes
      {"1,5", "\"1,5\""},                                    // a batch file splits at , ; = blank
      {"a=b;c", "\"a=b;c\""},
      {"two words", "\"two words\""},
      {"/s", "s"},                                           // no option
      {"//x:y", "x:y"},
      {"/", "_"},
      {"", "\"\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""},                       // the closing quote stays one
      {"a\"b", "\"a\"\"b\""},
      {"%PATH%", "\"%%cd:~,%PATH%%cd:~,%\""},
      {"x&y|z", "\"x&y|z\""},
  };
  for (const Case& c : cases) {
    Status status = 0;
    EXPECT_EQ(Quoted(c.word, &status), c.quoted) << c.word;
    EXPECT_EQ(status, 0) << c.word;
  }
}

TEST(QuoteCommandWordTest, RefusesWhatCannotBeDataOrDoesNotFit) {
  Status status = 0;
  for (const char* word : {"a\rb", "a\nb"}) {
    Quoted(word, &status);
    EXPECT_EQ(status, 0x010C) << word;
  }
  // A full-width quotation mark or hyphen that the ANSI code page would fit to '"' or '-' in a
  // program reading its arguments through it, also after a surrogate's bytes, a stray byte or
  // a letter outside the first plane; none does where that code page is UTF-8.
  for (const char* word : {"a\xEF\xBC\x82 b", "\xEF\xBC\x8D-x", "\xED\xA0\x80\xEF\xBC\x82",
                           "\xFF\xEF\xBC\x82", "\xF0\x9D\x90\x80\xEF\xBC\x8D"}) {
    Quoted(word, &status);
    EXPECT_EQ(status, GetACP() == CP_UTF8 ? 0 : 0x010C) << word;
  }
  char out[4];
  EXPECT_EQ(QuoteCommandWord("1,5", out, sizeof out), 0x010C);   // "1,5" quoted needs 6
  EXPECT_EQ(QuoteCommandWord("abc", out, sizeof out), 0);
  EXPECT_STREQ(out, "abc");
}

}  // namespace

// cmd.exe expands %MARLOW_...% before it parses the line, in any case of letters; !NAME! and a
// lone % are left alone. The warning names the variable and its safe reading.
TEST(CheckCommandLineTest, NamesAVariableExpandedBeforeTheLineIsParsed) {
  struct Case {
    const char* line;
    const char* variable;   // nullptr: nothing to say
  };
  const Case cases[] = {
      {"log.cmd %MARLOW_VALUE%", "MARLOW_VALUE"},
      {"echo a & echo %marlow_statistic% done", "marlow_statistic"},
      {"echo %PATH% %MARLOW_VALUE", nullptr},
      {"log.cmd !MARLOW_VALUE!", nullptr},
      {"echo 50% of MARLOW_VALUE", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    char why[256] = "x";
    ASSERT_EQ(CheckCommandLine(c.line, why, sizeof why), 0) << c.line;
    if (c.variable == nullptr) {
      EXPECT_STREQ(why, "") << c.line;
      continue;
    }
    std::string text = why;
    EXPECT_NE(text.find(std::string("%") + c.variable + "% is expanded"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("!") + c.variable + "!"), std::string::npos) << text;
  }
  char small[8];
  EXPECT_EQ(CheckCommandLine("x %MARLOW_VALUE%", small, sizeof small), 0);
  EXPECT_EQ(std::string(small).size(), 7u);
}

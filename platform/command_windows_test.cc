// The runtime's Windows rule for a value on a command line (QuoteCommandWord), run under Wine.
#include <gtest/gtest.h>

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
  char out[4];
  EXPECT_EQ(QuoteCommandWord("1,5", out, sizeof out), 0x010C);   // "1,5" quoted needs 6
  EXPECT_EQ(QuoteCommandWord("abc", out, sizeof out), 0);
  EXPECT_STREQ(out, "abc");
}

}  // namespace

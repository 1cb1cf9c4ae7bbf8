// Replacing every occurrence of a text: what the console's placeholders and the API document's
// template are filled with. The hexadecimal and percent encoders every layer writes with.
#include "base/text.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ReplaceAll, ReplacesEveryOccurrenceOnceLeftToRight) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  const Case cases[] = {
      {"/__BASE__/a/__BASE__/", "__BASE__", "lic/srv", "/lic/srv/a/lic/srv/"},
      {"nothing here", "__API__", "x", "nothing here"},
      // What the replacement brings in is not searched again, so this ends.
      {"a-a", "a", "aa", "aa-aa"},
      {"__API____API__", "__API__", "", ""},
      // Overlapping occurrences: the leftmost wins, the rest is searched after it.
      {"aaa", "aa", "b", "ba"},
      {"text", "", "x", "text"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected)
        << "\"" << c.text << "\" with \"" << c.from << "\" -> \"" << c.to << "\"";
  }
}

TEST(HexEncode, WritesTwoDigitsPerByteInTheCaseAsked) {
  struct Case {
    std::string bytes;
    HexCase letters;
    const char* expected;
  };
  const Case cases[] = {
      {"", HexCase::kLower, ""},
      {std::string("\x00\x01\x0f\x10", 4), HexCase::kLower, "00010f10"},
      {"\x7f\x80\xab\xff", HexCase::kLower, "7f80abff"},
      {"\x7f\x80\xab\xff", HexCase::kUpper, "7F80ABFF"},
      {"Az9", HexCase::kUpper, "417A39"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes, c.letters), c.expected) << c.expected;
  }
  std::string out = "\\x";
  AppendHex(out, 0x1b);
  AppendHex(out, 0xc3, HexCase::kUpper);
  EXPECT_EQ(out, "\\x1bC3");
}

TEST(PercentEncode, KeepsTheUnreservedAndWhatTheCallerKeepsAndEncodesTheRest) {
  struct Case {
    std::string text;
    const char* also_kept;
    BlankAs blank;
    const char* expected;
  };
  const Case cases[] = {
      {"Az09-._~", "", BlankAs::kPercent, "Az09-._~"},
      // A query or form value: the blank is '+', so a '+' of the text must be encoded.
      {"a b+c&d=e", "", BlankAs::kPlus, "a+b%2Bc%26d%3De"},
      {"a b", "", BlankAs::kPercent, "a%20b"},
      // Bytes outside ASCII, NUL and control characters (CR LF among them) are always encoded,
      // with upper-case digits.
      {"\xc3\xa9", "", BlankAs::kPercent, "%C3%A9"},
      {std::string("a\0b\r\n", 5), "", BlankAs::kPercent, "a%00b%0D%0A"},
      {"\xc3\xa9", "\xc3\xa9", BlankAs::kPercent, "%C3%A9"},
      // The user information of a connection address: ':' and '@' must not stay.
      {"us:er@p$w;", "$&+,;=", BlankAs::kPercent, "us%3Aer%40p$w;"},
      // A path: '/' stays, '?' and '%' do not.
      {"/a b/c?d%", "/", BlankAs::kPercent, "/a%20b/c%3Fd%25"},
      {"", "/", BlankAs::kPlus, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.text, c.also_kept, c.blank), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace quorvel

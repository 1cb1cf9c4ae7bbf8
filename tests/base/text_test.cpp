// Replacing every occurrence of a text: what the console's placeholders and the API document's
// template are filled with.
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

}  // namespace
}  // namespace quorvel

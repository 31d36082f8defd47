#include <gtest/gtest.h>

#include "Wtf8.h"

namespace {

// Every UTF-16 text, unpaired surrogates included, goes to WTF-8 and back
// unchanged.
TEST(Wtf8Test, ConvertsBothWaysWithoutLoss) {
  const struct {
    const char* name;
    std::u16string wide;
    std::string bytes;
  } cases[] = {
      {"empty", u"", ""},
      {"ASCII with controls", u"in.map\x01\x7f", "in.map\x01\x7f"},
      {"two bytes", u"caf\x00e9 \x0080\x07ff", "caf\xc3\xa9 \xc2\x80\xdf\xbf"},
      {"three bytes", u"\x0800\x5730\x56f3\xff02\xffff", "\xe0\xa0\x80地図＂\xef\xbf\xbf"},
      {"Cyrillic", u"Карты", "Карты"},
      {"surrogate pairs", u"\xd83d\xde00\xdbff\xdfff", "😀\xf4\x8f\xbf\xbf"},
      {"the first pair", u"\xd800\xdc00", "\xf0\x90\x80\x80"},
      {"a pair of the second plane", u"\xd840\xdc0b", "\xf0\xa0\x80\x8b"},
      {"unpaired high surrogate", u"a\xd800.map", "a\xed\xa0\x80.map"},
      {"unpaired low surrogate", u"\xdc00", "\xed\xb0\x80"},
      {"high surrogate at the end", u"a\xdbff", "a\xed\xaf\xbf"},
      {"low before high is no pair", u"\xdc00\xd800", "\xed\xb0\x80\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConvertUtf16ToWtf8(c.wide), c.bytes);
    EXPECT_EQ(ConvertWtf8ToUtf16(c.bytes), c.wide);
    EXPECT_TRUE(TestWtf8Exact(c.bytes));
  }
}

// Bytes that no UTF-16 text gives become U+FFFD, one for each byte that
// starts no well-formed sequence, and are not exact.
TEST(Wtf8Test, BytesOfNoTextAreReplacedAndNotExact) {
  const struct {
    const char* name;
    std::string bytes;
    std::u16string wide;
  } cases[] = {
      {"lone continuation byte", "a\x80", u"a\xfffd"},
      {"ANSI byte", "caf\xe9.map", u"caf\xfffd.map"},
      {"overlong two bytes", "\xc0\xaf", u"\xfffd\xfffd"},
      {"overlong three bytes", "\xe0\x9f\xbf", u"\xfffd\xfffd\xfffd"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", u"\xfffd\xfffd\xfffd\xfffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", u"\xfffd\xfffd\xfffd\xfffd"},
      {"no lead byte", "\xf8\x88\x80\x80\x80", u"\xfffd\xfffd\xfffd\xfffd\xfffd"},
      {"cut short", "a\xe5\x9c", u"a\xfffd\xfffd"},
      {"cut by a space", "\xe5\x9c \xb0", u"\xfffd\xfffd \xfffd"},
      {"a pair written as two halves", "\xed\xa0\xbd\xed\xb8\x80", u"\xd83d\xde00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConvertWtf8ToUtf16(c.bytes), c.wide);
    EXPECT_FALSE(TestWtf8Exact(c.bytes));
  }
}

}  // namespace

#include <gtest/gtest.h>

#include "CommandLine.h"

namespace {

using Arguments = std::vector<std::string>;

TEST(SplitCommandLineTest, Rules) {
  const struct {
    const char* name;
    std::string text;
    Arguments arguments;
  } cases[] = {
      {"program only", "Gorvale.exe", {}},
      {"empty text", "", {}},
      {"two names", "Gorvale.exe in.map out.map", {"in.map", "out.map"}},
      {"runs of separators", "  Gorvale.exe \t in.map\t\t out.map  ", {"in.map", "out.map"}},
      {"a separator first: the first word is still the program's name",
       " in.map out.map",
       {"out.map"}},
      {"control characters separate",
       "p\x01"
       "a\x1f"
       "b\x0b"
       "c",
       {"a", "b", "c"}},
      {"byte 33 and above do not", "p a!b \x7f", {"a!b", "\x7f"}},
      {"quoted program name", "\"C:\\Program Files\\G.exe\" a b", {"a", "b"}},
      {"quoted spaces", "p \"my map.map\" \"out map\"", {"my map.map", "out map"}},
      {"quotes inside a name", "p C:\\\"My Maps\"\\a.map", {"C:\\My Maps\\a.map"}},
      {"lone pair before", "p \"\" a b", {"a", "b"}},
      {"lone pair between", "p a \"\" b", {"a", "b"}},
      {"lone pair after", "p a b \"\"", {"a", "b"}},
      {"lone pair without spaces", "p a \"\"\"\" b", {"a", "b"}},
      {"pair in the middle of a name", "p in\"\".map", {"in.map"}},
      {"pair at the start of a name", "p \"\"in.map", {"in.map"}},
      {"backslash before a closing quote", "p \"C:\\maps\\\" out.map", {"C:\\maps\\", "out.map"}},
      {"backslash before an opening quote", "p a\\\"b c\"", {"a\\b c"}},
      {"quote left open", "p \"a b", {"a b"}},
      {"lone quote at the end", "p a b \"", {"a", "b"}},
      {"lone quote ends the count", "p a \" b", {"a", " b"}},
      {"three quotes at the end", "p a \"\"\"", {"a"}},
      {"quoted separators only", "p \" \" a", {" ", "a"}},
      {"three arguments", "p a b c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.arguments) << c.name;
}

// Names arrive as UTF-8, or WTF-8 where they hold an unpaired surrogate: no
// byte of a multi-byte character is a separator, a quote or a delimiter.
TEST(SplitCommandLineTest, MultiByteCharactersStayWhole) {
  const struct {
    const char* name;
    std::string text;
    Arguments arguments;
  } cases[] = {
      {"Cyrillic then backslash", "p Карты\\a b", {"Карты\\a", "b"}},
      {"before a space", "p 地図 b", {"地図", "b"}},
      {"a full-width quotation mark is no quote", "p a＂ b", {"a＂", "b"}},
      {"nor inside quotes", "p \"in＂ victim.map\"", {"in＂ victim.map"}},
      {"a quote right after a character", "p \"地図\" x\" y", {"地図", "x y"}},
      {"emoji at the very end", "p a😀", {"a😀"}},
      {"unpaired surrogate", "p a\xed\xa0\x80 b", {"a\xed\xa0\x80", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.arguments) << c.name;
}

TEST(ExtractFileNameTest, TakesWhatFollowsTheLastDelimiter) {
  EXPECT_EQ(ExtractFileName("C:\\tools\\Gorvale.exe", WindowsPathDelimiters), "Gorvale.exe");
  EXPECT_EQ(ExtractFileName("C:Gorvale.exe", WindowsPathDelimiters), "Gorvale.exe");
  EXPECT_EQ(ExtractFileName("C:\\maps\\file.txt:b.exe", WindowsPathDelimiters), "b.exe");
  EXPECT_EQ(ExtractFileName("Gorvale.exe", WindowsPathDelimiters), "Gorvale.exe");
  EXPECT_EQ(ExtractFileName("\\\\server\\share\\a.b.exe", WindowsPathDelimiters), "a.b.exe");
  EXPECT_EQ(ExtractFileName("/usr/local/bin/gorvale", PosixPathDelimiters), "gorvale");
  EXPECT_EQ(ExtractFileName("/odd\\name", PosixPathDelimiters), "odd\\name");
  EXPECT_EQ(ExtractFileName("dir/", PosixPathDelimiters), "");
}

TEST(ExtractFileNameTest, MultiByteCharactersAreNoDelimiters) {
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"C:\\地図\\Карты.exe", "Карты.exe"},
      {"C:\\tools\\a＼b：c.exe", "a＼b：c.exe"},
      {"C:\\\xed\xb0\x80.exe", "\xed\xb0\x80.exe"},
      {"/home/地図/😀", "😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        ExtractFileName(c.path, c.path[0] == '/' ? PosixPathDelimiters : WindowsPathDelimiters),
        c.name)
        << c.path;
  }
}

}  // namespace

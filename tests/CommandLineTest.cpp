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

// Shift-JIS style: 0x81 leads a two-byte character whose second byte may be
// a quote-free value such as a backslash; it must stay with its lead byte.
bool TestLeadByte(unsigned char byte) {
  return byte == 0x81;
}

TEST(SplitCommandLineTest, MultiByteCharactersStayWhole) {
  const struct {
    const char* name;
    std::string text;
    Arguments arguments;
  } cases[] = {
      {"lead byte then backslash", "p \x81\\a b", {"\x81\\a", "b"}},
      {"lead byte before a space", "p \x81  b", {"\x81 ", "b"}},
      {"lead byte before a quote", "p \x81\"a b", {"\x81\"a", "b"}},
      {"lead byte at the very end", "p a\x81", {"a\x81"}},
      {"inside quotes", "p \"\x81\" x\" y", {"\x81\" x", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.text, TestLeadByte), c.arguments) << c.name;
  }
  EXPECT_EQ(SplitCommandLine("p \x81 b"), (Arguments{"\x81", "b"})) << "no code page given";
}

TEST(ExtractFileNameTest, TakesWhatFollowsTheLastDelimiter) {
  EXPECT_EQ(ExtractFileName("C:\\tools\\Gorvale.exe", "\\:"), "Gorvale.exe");
  EXPECT_EQ(ExtractFileName("C:Gorvale.exe", "\\:"), "Gorvale.exe");
  EXPECT_EQ(ExtractFileName("Gorvale.exe", "\\:"), "Gorvale.exe");
  EXPECT_EQ(ExtractFileName("\\\\server\\share\\a.b.exe", "\\:"), "a.b.exe");
  EXPECT_EQ(ExtractFileName("/usr/local/bin/gorvale", "/"), "gorvale");
  EXPECT_EQ(ExtractFileName("/odd\\name", "/"), "odd\\name");
  EXPECT_EQ(ExtractFileName("dir/", "/"), "");
}

// With the Shift-JIS style lead byte above, 0x81 0x5C is one character whose
// second byte is a backslash.
TEST(ExtractFileNameTest, TheSecondByteOfACharacterIsNoDelimiter) {
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"C:\\tools\\\x81\\.exe", "\x81\\.exe"},
      {"C:\\\x81\\\x81\\", "\x81\\\x81\\"},
      {"C:\x81:a.exe", "\x81:a.exe"},
      {"\x81\\\\b", "b"},
      {"a\\\x81", "\x81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFileName(c.path, "\\:", TestLeadByte), c.name) << c.path;
  }
  EXPECT_EQ(ExtractFileName("C:\\\x81\\.exe", "\\:"), ".exe") << "no code page given";
}

}  // namespace

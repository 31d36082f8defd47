/*
 * Converts names between UTF-16 and WTF-8 in both directions. Going to WTF-8, a surrogate pair is
 * joined into one code point, and a surrogate left alone is encoded like any other number. Coming
 * back, a table keyed by the lead byte decides how many bytes must follow and whether they fit.
 * The exactness test chains the two conversions and compares the result with its input.
 */
#include "Wtf8.h"

namespace {

constexpr char16_t ReplacementCharacter = 0xFFFD;

bool TestHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool TestLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void AppendCodePoint(std::string& text, char32_t point) {
  auto byte = [](char32_t value) { return static_cast<char>(value); };
  if (point < 0x80) {
    text += byte(point);
  } else if (point < 0x800) {
    text += byte(0xC0 | point >> 6);
    text += byte(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    text += byte(0xE0 | point >> 12);
    text += byte(0x80 | (point >> 6 & 0x3F));
    text += byte(0x80 | (point & 0x3F));
  } else {
    text += byte(0xF0 | point >> 18);
    text += byte(0x80 | (point >> 12 & 0x3F));
    text += byte(0x80 | (point >> 6 & 0x3F));
    text += byte(0x80 | (point & 0x3F));
  }
}

void AppendUtf16(std::u16string& text, char32_t point) {
  if (point < 0x10000) {
    text += static_cast<char16_t>(point);
  } else {
    text += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
    text += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
  }
}

// The length of the sequence the lead byte starts and the range its second
// byte must lie in (which rules out overlong forms and numbers past U+10FFFF);
// 0 for a byte that starts none.
struct SequenceRule {
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

SequenceRule GetSequenceRule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  // ED is allowed second bytes up to BF, where strict UTF-8 stops at 9F; this lets ED A0 80 decode
  // to the unpaired surrogate D800.
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string ConvertUtf16ToWtf8(const std::u16string& text) {
  std::string result;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char32_t point = text[pos];
    if (TestHighSurrogate(point) && pos + 1 < text.size() && TestLowSurrogate(text[pos + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment steps over the low half,
      // which would otherwise be encoded a second time.
      point = 0x10000 + ((point - 0xD800) << 10) + (text[++pos] - 0xDC00u);
    }
    AppendCodePoint(result, point);
  }
  return result;
}

std::u16string ConvertWtf8ToUtf16(const std::string& text) {
  std::u16string result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      result += lead;
      ++pos;
      continue;
    }
    const SequenceRule rule = GetSequenceRule(lead);
    // The length check must come before the loop, which reads up to rule.length bytes; a sequence
    // cut off by the end of the text counts as malformed.
    bool wellFormed = rule.length != 0 && pos + rule.length <= text.size();
    // Keeps the payload bits of the lead: the mask is 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    char32_t point = lead & (0x7Fu >> rule.length);
    for (std::size_t i = 1; wellFormed && i < rule.length; ++i) {
      const auto next = static_cast<unsigned char>(text[pos + i]);
      const unsigned char low = i == 1 ? rule.secondLow : 0x80;
      const unsigned char high = i == 1 ? rule.secondHigh : 0xBF;
      wellFormed = next >= low && next <= high;
      point = point << 6 | (next & 0x3Fu);
    }
    if (wellFormed) {
      AppendUtf16(result, point);
      pos += rule.length;
    } else {
      result += ReplacementCharacter;
      // Only the lead is skipped, so the bytes after it are tried afresh: E5 9C 41 becomes two
      // U+FFFD and then A.
      ++pos;
    }
  }
  return result;
}

bool TestWtf8Exact(const std::string& text) {
  // A byte replaced grows into three, and two halves of a pair written apart
  // come back as one four-byte sequence: either way the text changes.
  return ConvertUtf16ToWtf8(ConvertWtf8ToUtf16(text)) == text;
}

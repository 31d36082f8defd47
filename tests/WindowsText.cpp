#include "WindowsText.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>

std::wstring ConvertUtf8ToWide(const std::string& text) {
  if (text.empty()) return L"";
  const int length = static_cast<int>(text.size());
  std::wstring wide(text.size(), L'\0');
  const int wideLength =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), length);
  if (wideLength == 0) throw std::invalid_argument("not UTF-8: " + text);
  wide.resize(static_cast<std::size_t>(wideLength));
  return wide;
}

std::string SelectAnsiBytes(const std::string& cp1252, const std::string& cp932) {
  switch (GetACP()) {
    case 1252:
      return cp1252;
    case 932:
      return cp932;
    default:
      ADD_FAILURE() << "no expected bytes for the ANSI code page " << GetACP();
      return "";
  }
}

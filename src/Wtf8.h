#pragma once

// Names on Windows are UTF-16 and may hold unpaired surrogates, which UTF-8
// cannot carry. The program holds them as WTF-8: UTF-8, with an unpaired
// surrogate written as the three bytes UTF-8 would give its number. ASCII
// bytes never occur inside a multi-byte sequence, so the command-line
// splitter and the file-name rule work on it unchanged. Pure logic, so that
// every platform builds and tests it.

#include <string>

std::string ConvertUtf16ToWtf8(const std::u16string& text);

// Each byte that starts no well-formed sequence becomes U+FFFD.
std::u16string ConvertWtf8ToUtf16(const std::string& text);

// True when the text is what ConvertUtf16ToWtf8 makes of some UTF-16, so that
// it converts back without loss.
bool TestWtf8Exact(const std::string& text);

#pragma once

// Windows only: text as the tests write it (UTF-8 source text) and as the
// program shows it in redirected output (bytes of the ANSI code page).

#include <string>

// UTF-8 to UTF-16, converted by Windows; throws on bytes that are not UTF-8.
std::wstring ConvertUtf8ToWide(const std::string& text);

// The bytes of the ANSI code page the suite runs under: 1252 (a UTF-8 Unix
// locale of a Western language) or 932 (LC_ALL=ja_JP.UTF-8). Another code
// page fails the test.
std::string SelectAnsiBytes(const std::string& cp1252, const std::string& cp932);

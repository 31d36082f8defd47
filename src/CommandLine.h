#pragma once

// Splitting a command line that arrives as one text, and taking the file name
// off a path. Pure logic, so that every platform builds and tests it. The text
// is UTF-8 or WTF-8 (Wtf8.h), whose multi-byte characters hold no byte below
// 128, so no character is ever split or taken for a quote or a delimiter.

#include <string>
#include <vector>

// The arguments after the program's name, up to the first empty one. Bytes 1
// to 32 separate arguments; double quotes open and close stretches in which
// separators count as text; a pair of double quotes where an argument would
// begin is no argument at all; a backslash is an ordinary character.
std::vector<std::string> SplitCommandLine(const std::string& text);

// What ends the folder part of a program's path in the usage line: a
// backslash or a colon on Windows, a slash on POSIX.
constexpr const char* WindowsPathDelimiters = "\\:";
constexpr const char* PosixPathDelimiters = "/";

// Everything after the last of the delimiters, or the whole path without one.
std::string ExtractFileName(const std::string& path, const char* delimiters);

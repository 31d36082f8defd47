#pragma once

// Splitting a command line that arrives as one text, and taking the file name
// off a path. Pure logic, so that every platform builds and tests it.

#include <string>
#include <vector>

// Tells whether a byte starts a two-byte character of the system code page.
using LeadByteTest = bool (*)(unsigned char byte);

// The arguments after the program's name, up to the first empty one. Bytes 1
// to 32 separate arguments; double quotes open and close stretches in which
// separators count as text; a pair of double quotes where an argument would
// begin is no argument at all; a backslash is an ordinary character.
std::vector<std::string> SplitCommandLine(const std::string& text,
                                          LeadByteTest isLeadByte = nullptr);

// Everything after the last of the delimiters, or the whole path without one.
// The second byte of a two-byte character is never taken for a delimiter.
std::string ExtractFileName(const std::string& path, const char* delimiters,
                            LeadByteTest isLeadByte = nullptr);

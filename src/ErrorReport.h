#pragma once

// The last-resort report of an error that nothing caught: three CR LF lines.

#include <string>

std::string FormatErrorReport(const std::string& className, const std::string& programName,
                              const void* address, const std::string& message);

/*
 * Checks the exact text of the report for an uncaught error, including its line ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ErrorReport.h"

namespace {

TEST(ErrorReportTest, ThreeLinesWithThePeriodAddedOnce) {
  const void* address = reinterpret_cast<const void*>(std::uintptr_t{0x4010AB});
  // The address fills the pointer's width: 4010AB has six digits, so ten zeros precede it with
  // 8-byte pointers.
  const std::string zeros(2 * sizeof(void*) - 6, '0');
  EXPECT_EQ(FormatErrorReport("IoError", "Gorvale.exe", address, "I/O error 28"),
            "Uncaught IoError in Gorvale.exe at " + zeros + "4010AB\r\nI/O error 28.\r\n\r\n");
  EXPECT_EQ(
      FormatErrorReport("Exception", "G", address, "Info maps not supported yet."),
      "Uncaught Exception in G at " + zeros + "4010AB\r\nInfo maps not supported yet.\r\n\r\n");
}

}  // namespace

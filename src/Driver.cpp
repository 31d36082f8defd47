#include "Driver.h"

#include <exception>
#include <string>
#include <vector>

#include "ErrorReport.h"
#include "Exception.h"
#include "MapConversion.h"
#include "Platform.h"

namespace {

int RunDriver(const std::vector<std::string>& arguments) {
  WriteConsoleLine("");
  WriteConsoleLine("Gorvale " GORVALE_VERSION " - path map expander");
  WriteConsoleLine("\"Rewiden\" a pathmap file back to its normal size");
  WriteConsoleLine("");
  if (arguments.size() != 2) {
    WriteConsoleLine("Usage: " + GetProgramName() + " <InPathFile> <OutPathFile>");
    return 0;
  }
  try {
    ExpandPathMap(arguments[0], arguments[1]);
  } catch (const Exception& error) {
    WriteConsoleLine(error.Message());
    return 1;
  }
  return 0;
}

}  // namespace

int RunProgram() {
  // The last resort: errors of the banner, the usage line or the message line
  // of a caught error end up here.
  try {
    return RunDriver(GetArguments());
  } catch (const Exception& error) {
    WriteErrorOutput(
        FormatErrorReport(error.ClassName(), GetProgramName(), error.Address(), error.Message()));
  } catch (const std::exception& error) {
    WriteErrorOutput(FormatErrorReport("std::exception", GetProgramName(), nullptr, error.what()));
  }
  return 1;
}

// The console program's entry.

#include "Driver.h"
#include "Platform.h"

int main(int argc, char** argv) {
  StartPlatform(argc, argv);
  ExitProgram(RunProgram());
}

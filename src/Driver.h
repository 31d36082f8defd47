#pragma once

// The program's run between start-up and exit, shared by the console program
// and the web page: banner, then one conversion or the usage line.

// Runs the program on the arguments the platform layer hands over and gives its
// exit code. Errors that the run does not catch itself get the last-resort
// report on standard error and exit code 1.
int RunProgram();

#pragma once

// The names Windows gives to its devices (CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9, COM and LPT with a superscript 1, 2 or 3, CONIN$, CONOUT$).
// Windows up to 10 opens the device for any file name whose base name is one
// of them, so "nul.txt" or "aux.map" writes to a device rather than to a
// file. Pure logic: the Windows layer refuses such names, and the web page
// keeps them out of the names it saves under.

#include <string>

// The part of a file name (its last component) that Windows matches against
// the device names: everything before the first dot or colon, with trailing
// spaces and dots removed.
std::string GetDeviceBaseName(const std::string& fileName);

// True when the base name of this file name is a device name, in any case:
// "CON", "con.map", "Nul .txt".
bool TestDeviceBaseName(const std::string& fileName);

// True when the file name is a device name and nothing more, in any case:
// "NUL", "com1"; not "nul.txt".
bool TestBareDeviceName(const std::string& fileName);

// True for a Windows path that Windows up to 10 takes to a device although it
// does not name one as a device: its last component (after the last '\' or
// '/', or after the drive of "C:nul") has a device base name, and the path is
// neither that bare name alone, with or without one colon after it ("NUL",
// "nul:"), nor a path of the device namespaces ("\\.\NUL", "\\?\C:\nul.txt",
// either slash), which Windows takes as written. So "nul.txt", "sub\nul",
// "C:nul", "nul .map" and "aux.map:x" are such paths; "NUL", "nul\out.map"
// and "out.map:nul" are not. A path on a network share
// ("\\server\share\nul.txt"), which Windows leaves a file, counts too: a
// name that is a device in any other folder is refused alike everywhere.
bool TestHiddenDevicePath(const std::string& path);

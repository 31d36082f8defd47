#pragma once

// POSIX only: the aside names of the replace step, from the layer's own
// constants, for the tests that look for them.

#include <string>
#include <vector>

#include "TestFiles.h"

// An aside name (the layer's prefix and its random letters), as a regular
// expression.
std::string GetAsideNamePattern();
// No aside name, nor any name of the prefix, is left in the folder.
void ExpectNoAsideNames(const fs::path& folder);
// The aside names in the folder, sorted.
std::vector<std::string> ListAsideNames(const fs::path& folder);
// The names in the folder, sorted.
std::vector<std::string> ListNames(const fs::path& folder);

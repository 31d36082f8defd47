#include "AsideNames.h"

#include <algorithm>
#include <cstring>
#include <regex>

#include "Replace-posix.h"

std::string GetAsideNamePattern() {
  std::string pattern;
  for (const char* letter = AsidePrefix; *letter != '\0'; ++letter) {
    if (std::strchr(".^$|()[]{}*+?\\", *letter) != nullptr) pattern += '\\';
    pattern += *letter;
  }
  return pattern + "[" + AsideLetters + "]{" + std::to_string(AsideRandomLetters) + "}";
}

void ExpectNoAsideNames(const fs::path& folder) {
  for (const std::string& name : ListNames(folder))
    EXPECT_EQ(name.rfind(AsidePrefix, 0), std::string::npos) << "left behind: " << name;
}

std::vector<std::string> ListAsideNames(const fs::path& folder) {
  const std::regex aside(GetAsideNamePattern());
  std::vector<std::string> names;
  for (const std::string& name : ListNames(folder)) {
    if (std::regex_match(name, aside)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> ListNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#include "CommandLine.h"

namespace {

bool TestSeparator(unsigned char byte) {
  return byte >= 1 && byte <= 32;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& text) {
  const std::size_t length = text.size();
  std::size_t pos = 0;
  std::vector<std::string> pieces;
  for (;;) {
    while (pos < length && TestSeparator(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == length) break;
    if (text[pos] == '"' && pos + 1 < length && text[pos + 1] == '"') {
      pos += 2;
      continue;
    }
    std::string piece;
    while (pos < length && !TestSeparator(static_cast<unsigned char>(text[pos]))) {
      if (text[pos] != '"') {
        piece += text[pos++];
        continue;
      }
      ++pos;
      while (pos < length && text[pos] != '"') piece += text[pos++];
      if (pos < length) ++pos;
    }
    if (piece.empty()) break;
    pieces.push_back(piece);
  }
  if (!pieces.empty()) pieces.erase(pieces.begin());
  return pieces;
}

std::string ExtractFileName(const std::string& path, const char* delimiters) {
  const std::size_t last = path.find_last_of(delimiters);
  return last == std::string::npos ? path : path.substr(last + 1);
}

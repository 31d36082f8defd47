#include "CommandLine.h"

namespace {

bool TestSeparator(unsigned char byte) {
  return byte >= 1 && byte <= 32;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& text, LeadByteTest isLeadByte) {
  const std::size_t length = text.size();
  std::size_t pos = 0;

  // Copies one character, two bytes for a lead byte with a byte after it.
  auto copyCharacter = [&](std::string& piece) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    piece += text[pos++];
    if (isLeadByte != nullptr && isLeadByte(byte) && pos < length) piece += text[pos++];
  };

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
        copyCharacter(piece);
        continue;
      }
      ++pos;
      while (pos < length && text[pos] != '"') copyCharacter(piece);
      if (pos < length) ++pos;
    }
    if (piece.empty()) break;
    pieces.push_back(piece);
  }
  if (!pieces.empty()) pieces.erase(pieces.begin());
  return pieces;
}

std::string ExtractFileName(const std::string& path, const char* delimiters,
                            LeadByteTest isLeadByte) {
  const std::string delimiterSet = delimiters;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < path.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(path[pos]);
    if (isLeadByte != nullptr && isLeadByte(byte)) {
      ++pos;
    } else if (delimiterSet.find(path[pos]) != std::string::npos) {
      start = pos + 1;
    }
  }
  return path.substr(start);
}

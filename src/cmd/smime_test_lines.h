// For the cmd unit tests: the lines the logger wrote, without their date and time.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zavrin::cmd::testlog {

inline std::vector<std::string> Lines(const std::string& text) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, kStamp, ""));
  return out;
}

}  // namespace zavrin::cmd::testlog

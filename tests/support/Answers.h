// Requests and answers as tests write them: ' for " so that tables read
// well, line numbers of reasons compared as N (they change with the code),
// and the daemon's echo answers. Header only.
#pragma once

#include <string>

// ' -> ".
inline std::string q(std::string s) {
  for (char& c : s)
    if (c == '\'') c = '"';
  return s;
}

// "line=<digits>" -> "line=N".
inline std::string normalise(const std::string& answer) {
  std::string out;
  for (size_t i = 0; i < answer.size();) {
    if (answer.compare(i, 5, "line=") == 0) {
      out += "line=N";
      i += 5;
      while (i < answer.size() && answer[i] >= '0' && answer[i] <= '9') ++i;
    } else {
      out += answer[i++];
    }
  }
  return out;
}

// The echo answer of request: its text without the last character, ",", tail (with ' for ").
inline std::string echo(const std::string& request, const std::string& tail) {
  return request.substr(0, request.size() - 1) + "," + q(tail);
}

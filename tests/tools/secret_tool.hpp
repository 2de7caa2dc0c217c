#pragma once
// What `secret-tool lookup` prints for a Cloud Sync account: the stored secret
// as it is, or nothing. Tests read the Secret Service with the desktop's own
// tool, not with the code under test.

#include <array>
#include <cstdio>
#include <string>

namespace quenvale::test_support {

inline std::string secret_tool_lookup(const std::string& account) {
  const std::string command = "secret-tool lookup service quenvale-cloud-sync account '" + account + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace quenvale::test_support

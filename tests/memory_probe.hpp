#pragma once
// Peak-memory probes for the tests that bound what a piece of work holds;
// most run the work in a forked child, so nothing else of the suite counts.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace quenvale::test_support {

// AddressSanitizer keeps freed memory in quarantine, so a peak measured under it says nothing of the code.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is missing.
inline long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// How far the resident memory's peak rose above where it stood while `call`
// ran, in KiB: the kernel's peak is reset first. -1 when this kernel does not
// let the peak be reset.
inline long peak_growth_kib(const std::function<void()>& call) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!(reset << "5" << std::flush)) return -1;
  }
  const long before = status_kib("VmRSS");
  if (before < 0 || status_kib("VmHWM") > before + 1024) return -1;  // the reset did not take
  call();
  return status_kib("VmHWM") - before;
}

}  // namespace quenvale::test_support

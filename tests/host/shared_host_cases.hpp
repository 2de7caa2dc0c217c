#pragma once
// Cases every Host answers alike, run over the in-memory fake in test_host and over the GTK host
// in the host end-to-end run: code tested against the fake then meets the same answers in the
// program. Each case is one line "<case>: <outcome>"; a host has a "main" window beforehand.

#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"
#include "support/result.hpp"

namespace quenvale::host::shared_cases {

inline std::string outcome(const support::Status& status) {
  if (status.ok()) return "ok";
  return std::string(status.error().kind() == support::ErrorKind::not_found ? "not found: " : "error: ") +
         status.error().full();
}

inline std::vector<std::string> run(Host& host) {
  std::vector<std::string> lines;
  const auto add = [&lines](std::string_view name, const std::string& result) {
    lines.push_back(std::string(name) + ": " + result);
  };
  add("main exists", host.window_exists(kMainWindow) ? "yes" : "no");
  add("absent exists", host.window_exists("absent") ? "yes" : "no");
  add("show absent", outcome(host.show_window("absent")));
  add("hide absent", outcome(host.hide_window("absent")));
  add("focus absent", outcome(host.focus_window("absent")));
  add("size absent", outcome(host.set_window_size("absent", 640, 300)));
  const auto visible = host.window_visible("absent");
  add("visible absent", visible.ok() ? "ok" : outcome(visible.error()));
  WindowSpec again;
  again.label = std::string(kMainWindow);
  again.page = "index.html";
  again.visible = false;
  add("create main again", outcome(host.create_window(again)));
  return lines;
}

inline const std::vector<std::string> kExpected{
    "main exists: yes",
    "absent exists: no",
    "show absent: not found: window absent not found",
    "hide absent: not found: window absent not found",
    "focus absent: not found: window absent not found",
    "size absent: not found: window absent not found",
    "visible absent: not found: window absent not found",
    "create main again: error: a window with the label main already exists",
};

}  // namespace quenvale::host::shared_cases

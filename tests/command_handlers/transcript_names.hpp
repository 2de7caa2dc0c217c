#pragma once
// Recorded answers name generated ids and times by stable placeholders: ids
// become "@item1", "@space1", ... in order of first appearance, and times
// "<time>". A request written with the placeholders is expanded back to the
// real ids before it is sent.

#include <cstddef>
#include <map>
#include <regex>
#include <string>

namespace quenvale::command_handlers::testing {

class TranscriptNames {
 public:
  std::string normalise(const std::string& text) {
    static const std::regex id(R"((item|space_type|space|asset)_[0-9a-f]{32})");
    static const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), id);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
      out += name_of((*it)[0].str(), (*it)[1].str());
      last = static_cast<std::size_t>(it->position() + it->length());
    }
    out += text.substr(last);
    return std::regex_replace(out, time, "<time>");
  }

  // The request with its placeholders turned back into the real ids.
  std::string expand(std::string request) const {
    for (const auto& [raw, name] : names_) {
      for (std::size_t at = request.find('"' + name + '"'); at != std::string::npos;
           at = request.find('"' + name + '"', at)) {
        request.replace(at + 1, name.size(), raw);
      }
    }
    return request;
  }

 private:
  std::string name_of(const std::string& raw, const std::string& kind) {
    auto it = names_.find(raw);
    if (it != names_.end()) return it->second;
    std::string name = "@" + kind + std::to_string(++counts_[kind]);
    names_.emplace(raw, name);
    return name;
  }
  std::map<std::string, std::string> names_;
  std::map<std::string, int> counts_;
};

}  // namespace quenvale::command_handlers::testing

// Read after it was moved: clang-tidy must reject this.
#include <string>
#include <utility>
#include <vector>

std::size_t keep_and_measure(std::vector<std::string>& kept, std::string text) {
  kept.push_back(std::move(text));
  return text.size();
}

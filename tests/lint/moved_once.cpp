// The same work without the fault: clang-tidy must pass it.
#include <string>
#include <utility>
#include <vector>

std::size_t keep_and_measure(std::vector<std::string>& kept, std::string text) {
  const std::size_t size = text.size();
  kept.push_back(std::move(text));
  return size;
}

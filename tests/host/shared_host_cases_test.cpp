#include "host/shared_host_cases.hpp"

#include <gtest/gtest.h>

#include "host/fake_host.hpp"

namespace quenvale::host {
namespace {

// The host end-to-end run holds the GTK host to the same lines.
TEST(SharedHostCases, TheFakeHostAnswersAsTheGtkHost) {
  FakeHost host;
  WindowSpec main;
  main.label = std::string(kMainWindow);
  main.page = "index.html";
  ASSERT_TRUE(host.create_window(main).ok());
  EXPECT_EQ(shared_cases::run(host), shared_cases::kExpected);
}

}  // namespace
}  // namespace quenvale::host

// The process layer on Windows is not built yet: a start must fail as a value, with the path
// and the reason in its text, so that the /ai route answers with its start failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ai/process.h"

namespace vesk {
namespace {

TEST(WindowsChild, StartFailsAsAValueNamingThePath) {
  const std::vector<std::string> args{"--version"};
  const auto child = Child::start("C:\\tools\\claude.exe", args);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message, "C:\\tools\\claude.exe: starting programs is not built for Windows yet");
  EXPECT_FALSE(child.error().outputPipe);
}

}  // namespace
}  // namespace vesk

#include "daemon/version.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/fd_capture.hpp"

namespace dns {
namespace {

TEST(VersionTest, RequestedMatchesWholeArgumentsAnywhere) {
  struct Case {
    std::vector<std::string_view> args;
    bool requested;
  };
  const Case cases[] = {
      {{}, false},
      {{"recursor"}, false},
      {{"recursor", "--version"}, true},
      {{"recursor", "-V"}, true},
      {{"-V"}, true},  // the program name counts too
      {{"recursor", "--bogus", "--version"}, true},
      {{"recursor", "--version", "--help"}, true},
      {{"recursor", "--config", "-V"}, true},
      {{"recursor", "--Version"}, false},
      {{"recursor", "-v"}, false},
      {{"recursor", "--version=1"}, false},
      {{"recursor", " --version"}, false},
      {{"recursor", "-VV"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version::requested(c.args), c.requested) << ::testing::PrintToString(c.args);
  }
}

TEST(VersionTest, PrintsNameBlankVersionNewline) {
  for (auto name : {version::kRecursorName, version::kZonedemoName}) {
    test::FdCapture out(STDOUT_FILENO);
    ASSERT_TRUE(version::printTo(name));
    EXPECT_EQ(out.text(), std::string(name) + " 0.1.11\n");
  }
  EXPECT_EQ(version::kRecursorName, "vexa-recursor");
  EXPECT_EQ(version::kZonedemoName, "vexa-zonedemo");
}

TEST(VersionTest, FailedWriteIsReturned) {
  test::FdCapture full(STDOUT_FILENO, "/dev/full");
  auto result = version::printTo(version::kRecursorName);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::IoError);
}

}  // namespace
}  // namespace dns

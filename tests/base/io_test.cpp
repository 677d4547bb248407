#include "base/io.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace dns {
namespace {

TEST(SocketAddressTest, ParsesNumericHosts) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    int family;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1", 5353, AF_INET, "127.0.0.1:5353"},
      {"::1", 53, AF_INET6, "[::1]:53"},
      {"2001:db8::1", 65535, AF_INET6, "[2001:db8::1]:65535"},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddress::fromIp(c.host, c.port);
    ASSERT_TRUE(addr) << c.host;
    EXPECT_EQ(addr->family(), c.family);
    EXPECT_EQ(addr->port(), c.port);
    EXPECT_EQ(addr->toString(), c.text);
  }
}

TEST(SocketAddressTest, RejectsNamesAndGarbage) {
  for (std::string_view bad : {"", "localhost", "1.2.3", "[::1]", "1.2.3.4:53", "::g"}) {
    EXPECT_EQ(SocketAddress::fromIp(bad, 53).error(), Error::InvalidAddress) << bad;
  }
}

TEST(SocketAddressTest, SameEndpointComparesAddressAndPort) {
  auto a = *SocketAddress::fromIp("127.0.0.1", 53);
  EXPECT_TRUE(a.sameEndpoint(*SocketAddress::fromIp("127.0.0.1", 53)));
  EXPECT_FALSE(a.sameEndpoint(*SocketAddress::fromIp("127.0.0.1", 54)));
  EXPECT_FALSE(a.sameEndpoint(*SocketAddress::fromIp("127.0.0.2", 53)));
  EXPECT_FALSE(a.sameEndpoint(*SocketAddress::fromIp("::ffff:127.0.0.1", 53)));
}

TEST(IoContextTest, RandomBytesVary) {
  IoContext io;
  std::array<std::uint8_t, 32> a{}, b{};
  io.randomBytes(a);
  io.randomBytes(b);
  EXPECT_NE(a, b);
}

TEST(IoContextTest, CpuCountIsPositive) {
  auto n = IoContext::cpuCount();
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 1u);
}

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReplaceFileTest, WritesANewFileWithTheMaskedMode) {
  test::TempDir dir;
  const auto path = dir.path() / "zone";
  const mode_t saved = ::umask(022);
  ASSERT_TRUE(replaceFile(path.string(), "text\n", IoContext()));
  ::umask(saved);
  EXPECT_EQ(contentOf(path), "text\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFileTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  test::TempDir dir;
  const auto victim = dir.path() / "victim";
  const auto path = dir.path() / "zone";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(replaceFile(path.string(), "new", IoContext()));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(contentOf(victim), "keep");
}

TEST(ReplaceFileTest, MissingDirectoryIsFileNotFound) {
  test::TempDir dir;
  auto written = replaceFile((dir.path() / "no" / "zone").string(), "x", IoContext());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), Error::FileNotFound);
}

TEST(ReplaceFileTest, DirectoryInTheWayFailsAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const auto path = dir.path() / "zone";
  std::filesystem::create_directory(path);
  EXPECT_FALSE(replaceFile(path.string(), "x", IoContext()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace dns

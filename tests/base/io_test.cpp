#include "base/io.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

// The soft limit, lowered first where the hard one allows, is raised to the
// hard one (or the kernel's usual most when that is unlimited).
TEST(ResourceLimitTest, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max > 256) {
    const rlimit lowered{.rlim_cur = 256, .rlim_max = before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  const rlim_t expected = before.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : before.rlim_max;
  const std::optional<std::uint64_t> raised = raiseOpenFileLimit();
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(*raised, expected);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, expected);
  EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit stays";
}

TEST(ResourceLimitTest, BatchPolicyIsTheCallingThreadsOnly) {
  const int main_policy = ::sched_getscheduler(0);
  int thread_policy = -1;
  bool applied = false;
  std::thread([&] {
    applied = yieldOnWakeup();
    thread_policy = ::sched_getscheduler(0);
  }).join();
  ASSERT_TRUE(applied);
  EXPECT_EQ(thread_policy, SCHED_BATCH);
  EXPECT_EQ(::sched_getscheduler(0), main_policy);
}

struct ErrnoCase {
  int err;
  Error name;
};

void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << std::strerror(c.err); }

class SystemErrorTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(SystemErrorTest, NamesTheErrnoOrGivesTheCallersName) {
  EXPECT_EQ(systemError(GetParam().err, Error::BindFailed), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemErrorTest,
    ::testing::Values(ErrnoCase{EADDRINUSE, Error::AddressInUse}, ErrnoCase{EADDRNOTAVAIL, Error::AddressUnavailable},
                      ErrnoCase{EACCES, Error::AccessDenied}, ErrnoCase{EPERM, Error::AccessDenied},
                      ErrnoCase{ENOENT, Error::FileNotFound}, ErrnoCase{ENOTDIR, Error::FileNotFound},
                      ErrnoCase{ENAMETOOLONG, Error::PathTooLong}, ErrnoCase{EMFILE, Error::SystemResources},
                      ErrnoCase{ENFILE, Error::SystemResources}, ErrnoCase{ENOMEM, Error::SystemResources},
                      ErrnoCase{ENOBUFS, Error::SystemResources}, ErrnoCase{EPIPE, Error::ConnectionClosed},
                      ErrnoCase{ECONNRESET, Error::ConnectionClosed}, ErrnoCase{ECONNABORTED, Error::ConnectionClosed},
                      ErrnoCase{ETIMEDOUT, Error::Timeout}, ErrnoCase{ECANCELED, Error::Canceled},
                      // Not in the table: the caller's own name.
                      ErrnoCase{EINVAL, Error::BindFailed}, ErrnoCase{EIO, Error::BindFailed},
                      ErrnoCase{EROFS, Error::BindFailed}));

class PathTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
};

TEST_F(PathTest, ExaminesFollowsAndNamesFailures) {
  EXPECT_EQ(examinePath(path("missing")), PathKind::missing);
  std::ofstream(path("file")) << "x";
  EXPECT_EQ(examinePath(path("file")), PathKind::other);
  std::filesystem::create_symlink(path("file"), path("link"));
  EXPECT_EQ(examinePath(path("link")), PathKind::other);

  const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path("sock").c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(examinePath(path("sock")), PathKind::socket);

  EXPECT_EQ(examinePath(path("file") + "/below").error(), Error::FileNotFound) << "ENOTDIR";
  EXPECT_EQ(examinePath(std::string(5000, 'x')).error(), Error::PathTooLong);
}

TEST_F(PathTest, SetsModesAndRemovesNames) {
  std::ofstream(path("file")) << "x";
  ASSERT_TRUE(setFileMode(path("file"), 0640));
  EXPECT_EQ(std::filesystem::status(path("file")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_EQ(setFileMode(path("missing"), 0600).error(), Error::FileNotFound);
  EXPECT_TRUE(removePath(path("file")));
  EXPECT_FALSE(removePath(path("file")));
  EXPECT_EQ(examinePath(path("file")), PathKind::missing);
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

// What the replaced file passes on: only the read, write and execute bits,
// and only when it belongs to this process's user and has no other name.
struct ReplacedModeCase {
  const char* name;
  mode_t old_mode;
  bool other_owner;
  mode_t expected;  // with umask 022
  bool hard_linked = false;  // the file has a second name, as a planted hard link gives it
};

class ReplaceFileMode : public ::testing::TestWithParam<ReplacedModeCase> {};

TEST_P(ReplaceFileMode, ComesFromTheOwnFileWithoutSpecialBits) {
  if (GetParam().other_owner && ::geteuid() != 0) {
    GTEST_SKIP() << "planting a file of another user needs root";
  }
  test::TempDir dir;
  const auto path = dir.path() / "zone";
  const auto other_name = dir.path() / "other-name";
  std::ofstream(path) << "planted";
  if (GetParam().other_owner) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), GetParam().old_mode), 0);
  if (GetParam().hard_linked) std::filesystem::create_hard_link(path, other_name);
  const mode_t saved = ::umask(022);
  const auto written = replaceFile(path.string(), "new", IoContext());
  ::umask(saved);
  ASSERT_TRUE(written) << errorName(written.error());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().expected);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(contentOf(path), "new");
  if (GetParam().hard_linked) {
    // The file at the other name is left as it was.
    ASSERT_EQ(::lstat(other_name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, GetParam().old_mode);
    EXPECT_EQ(contentOf(other_name), "planted");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplaceFileMode,
    ::testing::Values(ReplacedModeCase{"OwnFileKeepsItsMode", 0600, false, 0600},
                      ReplacedModeCase{"OwnWorldWritableFileKeepsItsMode", 0666, false, 0666},
                      ReplacedModeCase{"OwnSetuidFileLosesTheSpecialBits", 07755, false, 0755},
                      ReplacedModeCase{"PlantedSetuidWorldWritableFile", 04757, true, 0644},
                      ReplacedModeCase{"PlantedPrivateFile", 0600, true, 0644},
                      ReplacedModeCase{"OwnWorldWritableFileWithASecondLink", 0666, false, 0644, true}),
    [](const auto& info) { return std::string(info.param.name); });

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

#include "endpoints/control_socket.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoints/authoritative_format.hpp"
#include "support/endpoint_child.hpp"
#include "support/fd_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_client.hpp"
#include "support/temp_dir.hpp"

namespace dns {
namespace {

constexpr uid_t kNobody = 65534;

// The owner the socket is instantiated with; remembers what reached its handler.
struct Owner {
  static Result<std::string> handle(Owner& owner, std::string_view command,
                                    std::span<const std::string_view> args) {
    std::string joined;
    for (std::string_view arg : args) {
      if (!joined.empty()) joined += '|';
      joined += arg;
    }
    {
      std::lock_guard lock(owner.mutex);
      owner.last_command = std::string(command);
      owner.last_args = joined;
    }
    if (command == "PING") return "OK";
    if (command == "ECHO") return joined;
    if (command == "COUNT") return std::to_string(args.size());
    if (command == "STATS") return "OK\n" + renderStatsJson(owner.metrics.snapshot()).value();
    if (command == "FAIL") return std::unexpected(Error::ServFail);
    if (command == "NOMEM") return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::InvalidArgs);
  }

  // The statistics' uptime must not depend on how long the test takes: on the
  // system clock a run that crosses a second boundary reads 1, not 0.
  test::ManualClock clock;
  Metrics metrics{IoContext(clock)};
  std::mutex mutex;
  std::string last_command;
  std::string last_args;
};

// A Unix-domain socket file left behind at `path` by a process that is gone.
void leaveStaleSocket(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class ControlSocketTest : public ::testing::Test {
 protected:
  using Control = ControlSocket<Owner>;

  std::unique_ptr<Control> make(const std::string& path, Control::Config config = {}) {
    auto made = Control::initWithConfig(IoContext(), path, &Owner::handle, owner_, config);
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
  }

  // Creates and starts a control socket at path_.
  std::unique_ptr<Control> start(Control::Config config = {}) {
    auto control = make(path_, config);
    auto started = control->start();
    EXPECT_TRUE(started) << errorName(started.error());
    return control;
  }

  std::string reply(std::string_view sent, bool end_sending = false) {
    const auto got = test::exchangeUnix(path_, sent, end_sending);
    EXPECT_TRUE(got.closed);
    return got.bytes;
  }

  // In a child process: a control socket at path_.
  test::EndpointChild::Started startInChild() {
    std::shared_ptr<Control> control = make(path_);
    if (!control || !control->start()) return {};
    return {[control] { control->stop(); }, path_};
  }

  test::ChildClient childClient() const {
    return {[path = path_] { return test::connectUnix(path); }, "PING\n", "OK\n",
            "warning: Control socket accept error: "};
  }

  test::FdCapture log_{STDERR_FILENO};
  test::TempDir dir_;
  std::string path_ = (dir_.path() / "control.sock").string();
  Owner owner_;
};

TEST_F(ControlSocketTest, RepliesToCommandLines) {
  auto control = start();
  struct Case {
    std::string sent;
    bool end_sending;
    std::string reply;
  };
  const Case cases[] = {
      {"PING\n", false, "OK\n"},
      {"  PING  \r\n", false, "OK\n"},
      {"\t\v\f PING \f\v\t\r\n", false, "OK\n"},
      {"PING", true, "OK\n"},  // end of stream ends the line
      {"PING\nECHO second line\n", false, "OK\n"},
      {"ECHO a   b\tc  d\n", false, "a|b\tc|d\n"},
      {"\n", false, "ERROR: Empty command\n"},
      {" \t \r\n", false, "ERROR: Empty command\n"},
      {"   ", true, "ERROR: Empty command\n"},
      {"", true, ""},  // hung up without a byte
      {"FAIL now\n", false, "ERROR: ServFail\n"},
      {"NOMEM\n", false, "ERROR: OutOfMemory\n"},
      {"ping\n", false, "ERROR: InvalidArgs\n"},
      {"STATS\n", false,
       "OK\n"
       R"({"queries_total":0,"queries_success":0,"queries_nxdomain":0,"queries_servfail":0,)"
       R"("queries_refused":0,"queries_timeout":0,"cache_hits":0,"cache_misses":0,"uptime_seconds":0})"
       "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.sent, c.end_sending), c.reply) << c.sent;
  EXPECT_EQ(log_.text(), "info: Control socket listening on " + path_ + "\n");
}

TEST_F(ControlSocketTest, HandlerGetsTheCommandWordAndUpTo64Arguments) {
  auto control = start();
  std::string line = "COUNT";
  std::string joined;
  for (int i = 0; i < 64; ++i) {
    line += " a" + std::to_string(i);
    joined += (i ? "|a" : "a") + std::to_string(i);
  }
  EXPECT_EQ(reply(line + "\n"), "64\n");
  {
    std::lock_guard lock(owner_.mutex);
    EXPECT_EQ(owner_.last_command, "COUNT");
    EXPECT_EQ(owner_.last_args, joined);
  }
  owner_.last_command.clear();
  EXPECT_EQ(reply(line + " a64\n"), "ERROR: Too many arguments (max 64)\n");
  std::lock_guard lock(owner_.mutex);
  EXPECT_EQ(owner_.last_command, "");  // the handler was not called
}

TEST_F(ControlSocketTest, LineIsLimitedTo4096Bytes) {
  auto control = start();
  const std::string echo = "ECHO ";
  const std::string longest(4095 - echo.size(), 'x');
  // 4095 bytes and the "\n": accepted; the reply is longer than the write buffer.
  EXPECT_EQ(reply(echo + longest + "\n"), longest + "\n");
  EXPECT_EQ(reply(echo + longest + "y"), "ERROR: Command too long (max 4096 bytes)\n");
  EXPECT_EQ(reply(echo + longest + "y\n"), "ERROR: Command too long (max 4096 bytes)\n");
}

TEST_F(ControlSocketTest, SilentClientTimesOut) {
  auto control = start({.read_timeout_ms = 100});
  Fd silent = test::connectUnix(path_);
  Fd partial = test::connectUnix(path_);
  ASSERT_TRUE(silent && partial);
  test::sendAll(partial.get(), "PI");
  for (int fd : {silent.get(), partial.get()}) {
    const auto got = test::readUntilClosed(fd, 3000);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  ASSERT_TRUE(test::waitFor([&] { return control->activeHandlers() == 0; }));
  EXPECT_EQ(log_.text(),
            "info: Control socket listening on " + path_ + "\n"
            "warning: Control socket read error: Timeout\n"
            "warning: Control socket read error: Timeout\n");
}

TEST_F(ControlSocketTest, ConnectionLimitClosesFurtherClientsUnanswered) {
  auto control = start({.max_connections = 2, .read_timeout_ms = 5000});
  Fd first = test::connectUnix(path_);
  Fd second = test::connectUnix(path_);
  ASSERT_TRUE(test::waitFor([&] { return control->activeHandlers() == 2; }));

  const auto rejected = test::exchangeUnix(path_, "PING\n");
  EXPECT_TRUE(rejected.closed);
  EXPECT_EQ(rejected.bytes, "");
  EXPECT_NE(log_.text().find(
                "warning: Control socket connection limit reached (2/2), rejecting connection\n"),
            std::string::npos);

  for (Fd* held : {&first, &second}) {
    test::sendAll(held->get(), "PING\n");
    EXPECT_EQ(test::readUntilClosed(held->get()).bytes, "OK\n");
  }
}

TEST_F(ControlSocketTest, ClientsAreServedConcurrently) {
  // A client may connect again before the thread of its last connection has
  // given its slot back, so leave room for both.
  auto control = start({.max_connections = 16});
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 25; ++i) {
        const std::string word = std::to_string(c) + "-" + std::to_string(i);
        if (test::exchangeUnix(path_, "ECHO " + word + "\n").bytes == word + "\n") good++;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(ControlSocketTest, StaleSocketIsReplaced) {
  leaveStaleSocket(path_);
  ASSERT_TRUE(isSocket(path_));
  ASSERT_FALSE(test::connectUnix(path_));  // nobody listens there
  auto control = start();
  EXPECT_EQ(reply("PING\n"), "OK\n");
}

// A second daemon must not take over the control socket of a running one.
TEST_F(ControlSocketTest, LiveSocketOfARunningDaemonIsNotReplaced) {
  auto first = start();
  EXPECT_EQ(make(path_)->start().error(), Error::PathInUse);
  EXPECT_EQ(reply("PING\n"), "OK\n");
  first->stop();
  EXPECT_FALSE(isSocket(path_));
}

TEST_F(ControlSocketTest, OtherFilesAtThePathAreLeftAlone) {
  const std::string file = dir_.writeFile("control.sock", "precious\n");
  EXPECT_EQ(make(path_)->start().error(), Error::PathInUse);
  std::ifstream in(file);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "precious\n");

  const std::string directory = (dir_.path() / "sub").string();
  std::filesystem::create_directory(directory);
  EXPECT_EQ(make(directory)->start().error(), Error::PathInUse);
  EXPECT_TRUE(std::filesystem::is_directory(directory));

  EXPECT_EQ(make((dir_.path() / "missing" / "control.sock").string())->start().error(),
            Error::FileNotFound);
  EXPECT_EQ(log_.text(), "");
}

// sun_path holds 108 bytes; the path needs no terminating zero.
TEST_F(ControlSocketTest, PathsUpTo108Bytes) {
  const std::string prefix = dir_.path().string() + "/";
  const std::string longest = prefix + std::string(108 - prefix.size(), 'p');
  const std::string too_long = longest + "q";
  ASSERT_EQ(longest.size(), 108u);

  EXPECT_EQ(make(too_long)->start().error(), Error::PathTooLong);
  EXPECT_FALSE(std::filesystem::exists(too_long));

  auto control = make(longest);
  ASSERT_TRUE(control->start());
  EXPECT_TRUE(isSocket(longest));
  EXPECT_EQ(test::exchangeUnix(longest, "PING\n").bytes, "OK\n");
  control->stop();
  EXPECT_FALSE(std::filesystem::exists(longest));
}

TEST_F(ControlSocketTest, SocketFileGetsTheConfiguredMode) {
  for (std::uint32_t mode : {0600u, 0640u, 0666u}) {
    auto control = start({.socket_mode = mode});
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
}

TEST_F(ControlSocketTest, StopRemovesTheSocketFile) {
  auto control = start();
  ASSERT_TRUE(isSocket(path_));
  control->stop();
  EXPECT_FALSE(std::filesystem::exists(path_));
  control->stop();
  EXPECT_FALSE(test::connectUnix(path_));
}

TEST_F(ControlSocketTest, StopLeavesAFileThatTookTheSocketsPlace) {
  auto control = start();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  dir_.writeFile("control.sock", "someone else's\n");
  control->stop();
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
}

// A socket that never started did not create the file at its path and must not
// remove it: it may be the live socket of another daemon.
TEST_F(ControlSocketTest, StopWithoutStartLeavesAForeignSocket) {
  leaveStaleSocket(path_);
  auto control = make(path_);
  control->stop();
  control.reset();
  EXPECT_TRUE(isSocket(path_));
}

TEST_F(ControlSocketTest, StopWaitsForConnectionThreads) {
  auto control = start({.read_timeout_ms = 5000});
  Fd client = test::connectUnix(path_);
  ASSERT_TRUE(test::waitFor([&] { return control->activeHandlers() == 1; }));
  EXPECT_TRUE(test::stopWaitsForHangUp(std::move(client), [&] { control->stop(); }));
  EXPECT_EQ(control->activeHandlers(), 0u);
}

// Runs a Unix-socket client under another user ID with setpriv and returns
// what it received.
test::CommandOutput pingAs(uid_t uid, const std::string& path) {
  const std::string script = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
# A refused peer may be answered and hung up on before its line is sent, and
# its unread line makes the close reset the stream after the answer.
try:
    s.sendall(b"PING\n")
except (BrokenPipeError, ConnectionResetError):
    pass
data = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except ConnectionResetError:
    pass
sys.stdout.write(data.decode())
)";
  const std::string id = std::to_string(uid);
  return test::runCommand("setpriv --reuid=" + id + " --regid=" + id +
                          " --clear-groups /usr/bin/python3 -c " + test::shellQuote(script) +
                          " " + test::shellQuote(path));
}

// A peer under another user ID is refused before the connection limit is
// looked at: even with every slot taken it gets the refusal.
TEST_F(ControlSocketTest, PeersUnderAnotherUserAreRefused) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and python3";
  }
  // Let the other user reach the socket, so that only the peer check stops it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  auto control = start({.max_connections = 1, .socket_mode = 0666, .read_timeout_ms = 5000});

  const auto own = pingAs(::geteuid(), path_);
  EXPECT_EQ(own.output, "OK\n");

  Fd held = test::connectUnix(path_);
  ASSERT_TRUE(test::waitFor([&] { return control->activeHandlers() == 1; }));
  const auto other = pingAs(kNobody, path_);
  EXPECT_EQ(other.exit_status, 0);
  EXPECT_EQ(other.output, "ERROR: Permission denied\n");
  {
    std::lock_guard lock(owner_.mutex);
    EXPECT_EQ(owner_.last_command, "PING");  // from the own-user client only
  }
  test::sendAll(held.get(), "PING\n");
  EXPECT_EQ(test::readUntilClosed(held.get()).bytes, "OK\n");
  EXPECT_EQ(log_.text().find("limit reached"), std::string::npos);
}

// Out of descriptors, accept fails at once every time: the loop once spun on
// it and logged every failure (tens of thousands of lines).
TEST_F(ControlSocketTest, AcceptOutlastsRunningOutOfDescriptors) {
  test::EndpointChild child([&] { return startInChild(); });
  ASSERT_TRUE(child.address());
  test::expectAcceptOutlastsDescriptorExhaustion(child, childClient(), log_);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ControlSocketTest, StopsWhileOutOfDescriptors) {
  test::EndpointChild child([&] { return startInChild(); });
  ASSERT_TRUE(child.address());
  test::expectStopWhileOutOfDescriptors(child, childClient(), log_);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// No exception for the superuser: a daemon under an ordinary user ID refuses it.
TEST_F(ControlSocketTest, SuperuserIsRefusedByADaemonUnderAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The daemon side, under the other user ID.
    ::close(ready[0]);
    ::close(finish[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    Owner owner;
    auto control = ControlSocket<Owner>::initWithConfig(IoContext(), path_, &Owner::handle, owner,
                                                        {.socket_mode = 0666});
    if (!control || !(*control)->start()) ::_exit(3);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    (void)::read(finish[0], &byte, 1);  // until the test closes its end
    (*control)->stop();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char byte = 0;
  const bool started = ::read(ready[0], &byte, 1) == 1;
  const auto got = started ? test::exchangeUnix(path_, "PING\n") : test::Received{};
  ::close(finish[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(started) << "child exit status " << WEXITSTATUS(status);
  EXPECT_EQ(got.bytes, "ERROR: Permission denied\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace dns

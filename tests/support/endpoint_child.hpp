// An endpoint run in a forked child process whose file descriptors the test
// can use up and give back: the honest way to make the endpoint's accept fail
// for lack of resources (EMFILE) without starving the test process itself.
//
//   test::EndpointChild child([&] { ...start the endpoint...; return Started{stop, "port"}; });
//   ASSERT_TRUE(child.exhaustDescriptors());
//   ...                                   // clients queue, accept fails
//   ASSERT_TRUE(child.freeDescriptors());
//   EXPECT_EQ(child.stop(), 0);
//
// Fork it while the test process has no other thread: the child runs only the
// forking thread.
//
// UndefinedBehaviorSanitizer checks each polymorphic type it meets for the
// first time through a pipe, which a process without descriptors cannot open:
// its check then reports a false fault. So the child starts and stops the
// endpoint once before it starts it for the test, and the test lets the
// endpoint serve a client (and waits for its connection thread to end) before
// the descriptors run out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.hpp"
#include "support/fd_capture.hpp"

namespace dns::test {

class EndpointChild {
 public:
  struct Started {
    std::function<void()> stop;  // stops the endpoint; empty: it failed to start
    std::string address;         // where clients reach it, handed to the test
  };

  // The child's soft limit on descriptors, so that using them up is quick.
  static constexpr std::uint64_t kDescriptorLimit = 256;

  // Forks. The child lowers its descriptor limit, runs `start` and the stop
  // it returns, runs `start` again and then waits for the test's requests.
  explicit EndpointChild(const std::function<Started()>& start);
  EndpointChild(const EndpointChild&) = delete;
  EndpointChild& operator=(const EndpointChild&) = delete;
  // Kills the child if it is still running.
  ~EndpointChild();

  pid_t pid() const { return pid_; }
  // The endpoint's address; none when it did not start.
  const std::optional<std::string>& address() const { return address_; }

  // The child opens descriptors until its limit refuses one more; true once it has.
  bool exhaustDescriptors();
  // The child closes them again; true once it has.
  bool freeDescriptors();
  // The child stops the endpoint and exits without running destructors
  // (types the sanitizer has not met yet); its exit status (0 when the
  // endpoint stopped), or none when it has not ended within 30 s.
  std::optional<int> stop();

 private:
  bool request(char command);

  pid_t pid_ = -1;
  Fd channel_;  // the test's end of the socket pair to the child
  std::optional<std::string> address_;
};

// How the test talks to the endpoint in a child: a client connection, a
// request and the endpoint's answer to it, and how the endpoint's accept
// warning starts, up to the error's name.
struct ChildClient {
  std::function<Fd()> connect;
  std::string request;
  std::string answer;
  std::string accept_warning;
};

// What an endpoint must do when its process runs out of descriptors. An
// accept already waiting then has taken its descriptor beforehand, so the
// next connection is still accepted; the accepts after it fail while that
// connection keeps the descriptor, which a client that sends nothing makes
// last until the endpoint's read time-out. Meanwhile the endpoint must pause
// between accept tries (at most one try per 100 ms) and log the failure at
// most once a second (at most one line per started second plus one); once
// descriptors are back it must serve the clients that queued and new ones.
// Checked with gtest expectations on `log`, the standard error the child
// shares with the test.
void expectAcceptOutlastsDescriptorExhaustion(EndpointChild& child, const ChildClient& client,
                                              const FdCapture& log);

// The accept thread may be pausing after a failure for lack of descriptors:
// stopping the endpoint must still end it, and the child with status 0.
void expectStopWhileOutOfDescriptors(EndpointChild& child, const ChildClient& client, const FdCapture& log);

}  // namespace dns::test

// Client ends of stream sockets for endpoint tests: connect over TCP or a
// Unix-domain path, send, read until the server hangs up; and running a
// command-line client (curl, python3) with its standard output captured.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/io.hpp"

namespace dns::test {

// A connected socket, or an invalid Fd when the connection was refused.
Fd connectTcp(const SocketAddress& address);
Fd connectUnix(std::string_view path);

bool sendAll(int fd, std::string_view bytes);

struct Received {
  std::string bytes;
  bool closed = false;  // the server ended the stream (else the wait timed out)
};

// Reads until the server closes the connection or `timeout_ms` have passed.
Received readUntilClosed(int fd, int timeout_ms = 5000);

// Connects, sends `request`, optionally ends the sending side, and reads the
// whole answer.
Received exchange(const SocketAddress& address, std::string_view request, bool end_sending = false);
Received exchangeUnix(std::string_view path, std::string_view request, bool end_sending = false);

// Polls `condition` every few milliseconds until it holds or `timeout_ms` pass.
// The default is long: it only bounds a wait that normally ends far sooner,
// and starting fifty threads under ThreadSanitizer on a busy machine has taken
// more than five seconds.
bool waitFor(const std::function<bool()>& condition, int timeout_ms = 30000);

// Runs `stop` while another thread hangs up `client` after 100 ms; true when
// `stop` returned only after the hang-up (it waited for the connection thread).
bool stopWaitsForHangUp(Fd client, const std::function<void()>& stop);

struct CommandOutput {
  int exit_status = -1;
  std::string output;  // standard output
};

// Runs `command` through /bin/sh.
CommandOutput runCommand(const std::string& command);

// Quotes `text` as one shell word.
std::string shellQuote(std::string_view text);

}  // namespace dns::test

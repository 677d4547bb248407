// The zonedemo program: a demonstration authoritative DNS server for one
// built-in zone over TCP.
//
// At every start it writes the demonstration zone file, loads it into an
// in-memory backend and answers queries for the zone over TCP, with DNS
// cookies (RFC 7873) when "--cookie-secret-hex" gives a secret. It has no
// orderly shutdown: it runs until it is killed.
#pragma once

#include <string_view>

#include "base/io.hpp"

namespace dns::zonedemo {

// Where the program listens and writes its zone file.
struct Settings {
  SocketAddress listen_addr;   // 127.0.0.1 port 5353
  std::string_view zone_path;  // "/tmp/example.com.zone"
};

[[nodiscard]] Settings builtinSettings() noexcept;

// The process entry: 0 after the version line; 1 after a start-up error,
// logged as "error: " and the error's name. Does not return once the server
// has started.
int main(int argc, char** argv, const Settings& settings) noexcept;

}  // namespace dns::zonedemo

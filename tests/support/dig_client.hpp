// dig and kdig as DNS clients for tests: one exchange, its printed reply taken
// apart into status, flags and sections.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace dns::test {

struct DigReply {
  bool got_answer = false;
  std::string opcode;           // "QUERY", "NOTIFY", ...
  std::string status;           // "NOERROR", "NXDOMAIN", "BADVERS", ...
  std::set<std::string> flags;  // "qr", "aa", "rd", ...
  // Records as "owner ttl class type data", fields separated by one blank.
  std::vector<std::string> answer, authority, additional;
  bool has_opt = false;
  std::string cookie;  // dig: the COOKIE option's hex and dig's verdict, "<hex> (good)"
  std::string text;    // the whole output
};

// Runs `tool` ("dig" or "kdig") over TCP against the one server at
// `server` (a numeric address) and `port`, with `args` (the question and
// options), and parses its output. `args` names no server of its own: dig
// asks every server named, in turn, and takes whatever answers first, so a
// second one would let another program at that address and port answer for
// the server under test. Such args are not run (got_answer stays false).
DigReply askOverTcp(const std::string& tool, const std::string& server, std::uint16_t port,
                    const std::string& args);
// The same against 127.0.0.1.
inline DigReply askOverTcp(const std::string& tool, std::uint16_t port, const std::string& args) {
  return askOverTcp(tool, "127.0.0.1", port, args);
}

}  // namespace dns::test

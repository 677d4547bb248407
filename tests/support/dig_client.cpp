#include "support/dig_client.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "support/stream_client.hpp"

namespace dns::test {
namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The text after `marker` up to the first of `end` (searched ignoring case).
std::string after(const std::string& text, const std::string& marker, const char* end) {
  const auto start = lowerCase(text).find(lowerCase(marker));
  if (start == std::string::npos) return "";
  const auto from = start + marker.size();
  return text.substr(from, text.find_first_of(end, from) - from);
}

// A record line with its fields joined by single blanks; dig and kdig pad
// them with tabs and spaces.
std::string normalised(const std::string& line) {
  std::istringstream fields(line);
  std::string out;
  for (std::string field; fields >> field;) out += (out.empty() ? "" : " ") + field;
  return out;
}

std::vector<std::string> section(const std::string& text, const std::string& title) {
  std::vector<std::string> lines;
  const auto start = text.find(";; " + title + " SECTION:");
  if (start == std::string::npos) return lines;
  std::istringstream rest(text.substr(start));
  std::string line;
  std::getline(rest, line);
  while (std::getline(rest, line) && !line.empty() && !line.starts_with(";;")) lines.push_back(normalised(line));
  return lines;
}

}  // namespace

DigReply askOverTcp(const std::string& tool, const std::string& server, std::uint16_t port,
                    const std::string& args) {
  DigReply reply;
  if (args.find('@') != std::string::npos) {
    reply.text = "not run: the arguments name a server of their own: " + args;
    return reply;
  }
  // One try, waited for: a time-out far beyond what a busy machine can take
  // from an exchange over loopback, so that only a server that never answers
  // reaches it.
  const std::string options = tool == "kdig" ? " +tcp +retry=0 +time=60 " : " +tcp +tries=1 +time=60 ";
  const auto run =
      runCommand(tool + " @" + server + " -p " + std::to_string(port) + options + args + " 2>&1");
  reply.text = run.output;
  reply.got_answer = run.output.find("->>HEADER<<-") != std::string::npos;
  reply.opcode = after(run.output, "opcode: ", ",;\n");
  reply.status = after(run.output, "status: ", ",;\n");
  std::istringstream words(after(run.output, ";; flags: ", ";\n"));
  for (std::string word; words >> word;) reply.flags.insert(word);
  reply.answer = section(run.output, "ANSWER");
  reply.authority = section(run.output, "AUTHORITY");
  reply.additional = section(run.output, "ADDITIONAL");
  reply.has_opt = run.output.find("OPT PSEUDOSECTION") != std::string::npos ||
                  run.output.find("EDNS PSEUDOSECTION") != std::string::npos;
  reply.cookie = after(run.output, "; COOKIE: ", "\n");
  return reply;
}

}  // namespace dns::test

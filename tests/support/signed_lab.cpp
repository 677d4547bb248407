#include "support/signed_lab.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dnssec/trust_anchor.hpp"
#include "support/stream_client.hpp"

namespace dns::test {
namespace {

const char* const kChildZones[] = {"alg8.test.",   "alg10.test.", "alg13.test.",  "alg14.test.",
                                   "alg15.test.",  "ed448.test.", "wild.test.",   "badsig.test.",
                                   "expired.test.", "nokey.test.", "nocut.test.", "case.test.",
                                   "chain.test.",   "unsigned.test."};

bool installed(const char* program) {
  return runCommand(std::string("command -v ") + program + " >/dev/null 2>&1").exit_status == 0;
}

}  // namespace

SignedLab::SignedLab(const std::string& script) {
  for (const char* tool : {"dnssec-keygen", "dnssec-signzone", "dnssec-dsfromkey"}) {
    if (!installed(tool)) {
      error_ = std::string(tool) + " is not installed (Debian package bind9-utils)";
      return;
    }
  }
  const std::string hints = std::string(kLoopbackRootHints[0]);
  const auto made = runCommand("bash " + script + " " + dir() + " " + hints + " " + kTldAddress + " " +
                               kChildAddress + " 2>&1");
  if (made.exit_status != 0) {
    error_ = "make-signed-lab.sh failed: " + made.output;
    return;
  }
  std::ifstream key_file(dir() + "/root.key");
  std::getline(key_file, root_ksk_text_);
  const key_text::Shape shape = key_text::inspect(root_ksk_text_);
  if (shape.status != key_text::Status::Ok) {
    error_ = "root.key holds no key: " + root_ksk_text_;
    return;
  }
  root_key_.resize(shape.key_length);
  key_text::decodeKeyInto(root_ksk_text_, root_key_);

  std::vector<testing::NsdServer::Zone> children;
  for (const char* zone : kChildZones) children.push_back({zone, std::string(zone) + "zone"});
  const std::vector<std::string> roots(kLoopbackRootHints.begin(), kLoopbackRootHints.end());
  const struct {
    std::vector<std::string> addresses;
    std::vector<testing::NsdServer::Zone> zones;
  } servers[] = {{roots, {{".", "root.zone"}}}, {{kTldAddress}, {{"test.", "test.zone"}}}, {{kChildAddress}, children}};
  for (const auto& server : servers) {
    std::string error;
    auto nsd = testing::NsdServer::start(
        {.addresses = server.addresses, .port = port(), .zone_dir = dir(), .zones = server.zones}, error);
    if (!nsd) {
      error_ = "NSD for " + server.zones.front().name + ": " + error;
      return;
    }
    servers_.push_back(std::move(nsd));
  }
}

DNSKEY SignedLab::rootKsk() const {
  const key_text::Shape shape = key_text::inspect(root_ksk_text_);
  return DNSKEY{.flags = shape.flags, .protocol = shape.protocol, .algorithm = shape.algorithm,
                .public_key = ByteSlice(std::span<const std::uint8_t>(root_key_))};
}

RecursorSettings SignedLab::recursorSettings() const {
  RecursorSettings settings = port_.recursorSettings();
  settings.root_ksk = rootKsk();
  return settings;
}

}  // namespace dns::test

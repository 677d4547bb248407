// The signed lab (scripts/make-signed-lab.sh: zones signed by BIND's
// dnssec-keygen and dnssec-signzone at test time) served by NSD on loopback:
// the root on the loopback root hints, test. on kTldAddress, every child zone
// on kChildAddress, all at one hierarchy port from the kernel. The lab's root
// key-signing key is the anchor the tests give the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "support/nsd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_hierarchy.hpp"

namespace dns::test {

class SignedLab {
 public:
  static constexpr const char* kTldAddress = "127.53.60.1";
  static constexpr const char* kChildAddress = "127.53.60.2";
  // Serves no zone: an address for a server in front of a resolver of the
  // lab (a validating forwarder), at the lab's port.
  static constexpr const char* kFrontAddress = "127.53.60.3";

  // Generates the lab with `script` and starts its servers; error() says
  // what failed (the signing tools or NSD missing included).
  explicit SignedLab(const std::string& script);

  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_.port(); }
  // The root key as "257 3 8 <base64>".
  const std::string& rootKskText() const { return root_ksk_text_; }
  // The root key; borrows this lab.
  DNSKEY rootKsk() const;
  // Root hints, port and root anchor of the lab for an engine.
  RecursorSettings recursorSettings() const;
  // The folder of the zone files, root.key and root.anchor.
  std::string dir() const { return dir_.path().string(); }

 private:
  HierarchyPort port_;
  TempDir dir_;
  std::vector<std::unique_ptr<testing::NsdServer>> servers_;
  std::string root_ksk_text_;
  std::vector<std::uint8_t> root_key_;
  std::string error_;
};

}  // namespace dns::test

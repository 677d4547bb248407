// A small in-memory authoritative name server for resolution tests.
//
// It holds a few zones and answers a query the way an authoritative server does
// in outline (RFC 1034 4.3.2): a referral (AA clear, the cut's NS records and
// their glue) for names at or below a delegation, except for the DS RRset, which
// the parent side holds (RFC 4035 3.1.4.1); otherwise an authoritative answer,
// a CNAME (chased within the zone), NODATA or NXDOMAIN with the zone's SOA; and
// REFUSED for names outside its zones. Answered RRsets carry the RRSIG records
// (added as data) that cover them. Records are built with the test-side
// packet builder, independent of the library's codec.
//
//   MiniAuthority tld;
//   tld.zone("test.").ns("example.test.", "ns.example.test.").a("ns.example.test.", "127.53.2.1");
//   TestHierarchy net;
//   net.serve("127.53.1.1", tld);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_server.hpp"
#include "support/test_packets.hpp"

namespace dns::test {

class MiniAuthority {
 public:
  struct Record {
    std::string owner;   // lower case, final dot
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;
    Bytes rdata;
    std::string target;  // NS and CNAME: the name pointed at, lower case
  };

  // Adds a zone, with an SOA record at its apex (SOA TTL and MINIMUM as given).
  MiniAuthority& zone(std::string_view origin, std::uint32_t soa_ttl = 3600,
                      std::uint32_t soa_minimum = 300);
  // Records; they belong to the deepest zone of this server that holds the owner.
  // NS records below a zone's apex make a delegation; address records at or
  // below it are glue, given out only in referrals.
  MiniAuthority& add(std::string_view owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata);
  MiniAuthority& a(std::string_view owner, std::string_view address, std::uint32_t ttl = 3600);
  MiniAuthority& aaaa(std::string_view owner, std::string_view address, std::uint32_t ttl = 3600);
  MiniAuthority& ns(std::string_view owner, std::string_view target, std::uint32_t ttl = 3600);
  MiniAuthority& cname(std::string_view owner, std::string_view target, std::uint32_t ttl = 3600);
  // An extra record for the additional section of every referral whose NS
  // records name `owner`, wherever `owner` lies (out-of-zone glue).
  MiniAuthority& glue(std::string_view owner, std::uint16_t type, Bytes rdata,
                      std::uint32_t ttl = 3600);

  // The reply to a received query; none when it cannot be decoded.
  std::optional<Bytes> answer(const Query& query) const;
  // A handler for ScriptedServer holding a snapshot of the current data.
  Handler handler() const;

  static std::string canonical(std::string_view name);  // lower case with final dot
  static bool isAtOrBelow(const std::string& name, const std::string& zone);

 private:
  struct Zone {
    std::string origin;
    Record soa;
  };

  const Zone* zoneFor(const std::string& name) const;
  // The topmost delegation point of `zone` at or above `name`, if any.
  std::optional<std::string> cutFor(const Zone& zone, const std::string& name) const;
  std::vector<const Record*> recordsAt(const std::string& owner, std::uint16_t type) const;
  bool nameExists(const Zone& zone, const std::string& name) const;
  Bytes referral(const Bytes& query, const std::string& cut) const;
  Bytes authoritative(const Bytes& query, const Zone& zone, std::string name,
                      std::uint16_t qtype) const;
  void addSignatures(MessageBuilder& reply, const std::string& owner, std::uint16_t type) const;

  std::vector<Zone> zones_;
  std::vector<Record> records_;
  std::vector<Record> extra_glue_;
};

TestRecord toTestRecord(const MiniAuthority::Record& record);

}  // namespace dns::test

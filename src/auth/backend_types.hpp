// What every zone backend offers the query path: read sessions and the outcome
// of a name lookup.
//
// A reader opens a ReadSession on one zone, looks names up any number of times
// and ends the session; every record view a lookup hands out stays valid and
// unchanged until the session ends, and must not be used afterwards.
#pragma once

#include <array>
#include <span>
#include <utility>

#include "auth/zone.hpp"
#include "base/error.hpp"
#include "codec/constants.hpp"
#include "codec/name.hpp"

namespace dns {

// The errors a backend may report; the query path answers ZoneNotFound with
// REFUSED, OutOfMemory with no reply and the others with SERVFAIL.
inline constexpr std::array<Error, 8> kBackendErrors = {
    Error::IndexCorrupted, Error::InvalidZoneFile,      Error::IoError,     Error::OutOfMemory,
    Error::PermissionDenied, Error::RecordNotFound, Error::UnsupportedOperation, Error::ZoneNotFound,
};

// The outcome of looking one name up in one zone.
struct LookupResult {
  enum class Kind : std::uint8_t {
    found,    // `records` is the owner's whole record list, every type
    nodata,   // the owner exists but holds no record of the asked type
    nxdomain  // no record has this owner
  };

  Kind kind = Kind::nxdomain;
  // Read-only view of the owner's records in zone-file order; empty unless
  // `found`. Valid until the read session ends.
  std::span<const ZoneRecord> records;

  [[nodiscard]] static LookupResult found(std::span<const ZoneRecord> records) noexcept {
    return {Kind::found, records};
  }
  [[nodiscard]] static LookupResult nodata() noexcept { return {Kind::nodata, {}}; }
  [[nodiscard]] static LookupResult nxdomain() noexcept { return {Kind::nxdomain, {}}; }

  [[nodiscard]] bool isFound() const noexcept { return kind == Kind::found; }
};

// A reader's view of one zone of `Backend`, generic over the backend type.
// `Backend` provides a nested ReadSession type (move-only, released by its
// destructor or deinit) with
//   LookupResult lookup(const DnsName& qname, QType qtype) const
// and `Result<Backend::ReadSession> openRead(const DnsName& zone)`.
template <class Backend>
class ReadSession {
 public:
  // Opens a session on the zone named exactly `zone` (ignoring ASCII case).
  // Error: ZoneNotFound, or another backend error.
  [[nodiscard]] static Result<ReadSession> open(Backend& backend, const DnsName& zone) noexcept {
    DNS_ASSIGN_OR_RETURN(auto session, backend.openRead(zone));
    return ReadSession(std::move(session));
  }

  // `qname` in the session's zone. Errors: the backend's (the in-memory
  // backend never fails here).
  [[nodiscard]] Result<LookupResult> lookup(const DnsName& qname, QType qtype) const noexcept {
    return session.lookup(qname, qtype);
  }

  // Ends the session; views obtained from it must be dropped before.
  void deinit() noexcept { session.deinit(); }

  typename Backend::ReadSession session;

 private:
  explicit ReadSession(typename Backend::ReadSession&& s) noexcept : session(std::move(s)) {}
};

}  // namespace dns

// MemoryBackend: the loaded zones of the authoritative server, in memory.
//
// Each zone file becomes a ZoneData indexed by owner name. Readers work through
// read sessions (see auth/backend_types.hpp).
//
// Locking rules (one reader-writer lock, `rwlock_`, over every zone):
//  - A ReadSession holds the lock shared from openRead until it ends (its
//    deinit or destructor): the zone and every record view it hands out stay
//    valid and unchanged meanwhile. Many sessions run at once.
//  - loadZone reads, parses and indexes the file without the lock and holds it
//    exclusively only to insert or replace the zone; deinit holds it for the
//    whole teardown. Both wait until every open session has ended, so a thread
//    must end its own sessions before calling either.
//  - A waiting writer goes first: sessions opened after it started waiting wait
//    for it (`writer_gate_`), so a steady stream of readers cannot hold a zone
//    replacement off for ever. Hence a thread must not open a second session
//    while it holds one (a writer waiting in between would wait for the first
//    session while the second waits for the writer).
//  - Nothing here takes another lock while holding this one; the query path
//    may take the response cache's lock inside a session, never the reverse.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/backend_types.hpp"
#include "auth/zone.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/open_map.hpp"
#include "codec/constants.hpp"
#include "codec/dns_name_context.hpp"
#include "codec/name.hpp"

namespace dns {

// One loaded zone. Built once, never changed afterwards.
struct ZoneData {
  DnsName origin;  // the name the zone was loaded under
  // The last SOA record whose owner equals the origin (ignoring case); a copy.
  std::optional<ZoneRecord> soa;
  // Owner name -> all records of that owner in file order (copies that share
  // the bytes of `zone_records`).
  OpenMap<DnsName, std::vector<ZoneRecord>, DnsNameContext> records;
  // Every record of the file, in file order.
  std::vector<ZoneRecord> zone_records;
  std::string file_path;
  std::uint32_t default_ttl = 0;

  // Builds the zone from the parsed file, taking its records over (the file is
  // left empty, also on failure). Error: OutOfMemory.
  [[nodiscard]] static Result<ZoneData> init(ZoneFile& zone_file, const DnsName& origin, std::uint32_t default_ttl,
                                             std::string_view path) noexcept;

  // The owner's records; null when no record has this owner.
  [[nodiscard]] const std::vector<ZoneRecord>* lookup(const DnsName& qname) const noexcept;

  // Releases everything the zone holds.
  void deinit() noexcept;
};

class MemoryBackend {
 public:
  // The largest zone file loadZone reads.
  static constexpr std::size_t kMaxZoneFileBytes = 104857600;

  // A reader's session on one zone: holds the backend's lock shared for its
  // whole life. Move-only; the destructor ends it when deinit was not called.
  class ReadSession {
   public:
    ReadSession() = default;
    ReadSession(ReadSession&&) noexcept = default;
    ReadSession& operator=(ReadSession&&) noexcept = default;
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;
    ~ReadSession() = default;

    // Exact-name lookup: no wildcards, zone cuts or CNAME handling.
    // `found` (the whole owner list) when qtype is ANY or the owner holds a
    // record of qtype; `nodata` when the owner holds none; `nxdomain` when
    // no record has this owner. Never fails; allocates nothing.
    [[nodiscard]] LookupResult lookup(const DnsName& qname, QType qtype) const noexcept;

    // The session's zone; null after deinit.
    [[nodiscard]] const ZoneData* zone() const noexcept { return zone_data_; }

    // Releases the shared lock; harmless when called twice.
    void deinit() noexcept;

   private:
    friend class MemoryBackend;
    ReadSession(std::shared_lock<std::shared_mutex>&& lock, const ZoneData* zone_data) noexcept
        : lock_(std::move(lock)), zone_data_(zone_data) {}

    std::shared_lock<std::shared_mutex> lock_;
    const ZoneData* zone_data_ = nullptr;
  };

  MemoryBackend() = default;
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;
  ~MemoryBackend();

  // No zones; file reading and waiting go through `io`.
  void init(const IoContext& io) noexcept;

  // Loads the zone file at `path` (relative to the working directory, at most
  // kMaxZoneFileBytes) under `origin`, replacing a zone of an equal origin
  // once the new one is built. Errors: those of readWholeFile (FileNotFound,
  // AccessDenied, StreamTooLong, ...), those of zone::parse, OutOfMemory. On
  // error the backend is unchanged.
  [[nodiscard]] VoidResult loadZone(std::string_view path, const DnsName& origin,
                                    std::uint32_t default_ttl) noexcept;

  // Opens a session on the zone loaded under exactly `zone` (ignoring case; a
  // name below an origin is not a zone). Error: ZoneNotFound, with the lock
  // not held.
  [[nodiscard]] Result<ReadSession> openRead(const DnsName& zone) noexcept;

  // The zone loaded under `origin`, or null. Takes no lock: the caller holds
  // it (a session, or the only thread using the backend).
  [[nodiscard]] const ZoneData* getZone(const DnsName& origin) const noexcept;

  // Releases every zone, waiting for open sessions to end first. The backend
  // is empty afterwards.
  void deinit() noexcept;

 private:
  IoContext io_;
  OpenMap<DnsName, ZoneData, DnsNameContext> zones_;
  std::shared_mutex rwlock_;
  // Held by a writer from before it waits for `rwlock_` until it has it;
  // taken briefly by openRead before it takes `rwlock_` shared.
  std::mutex writer_gate_;
};

}  // namespace dns

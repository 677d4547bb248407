#include "auth/backends/memory.hpp"

#include <mutex>
#include <new>
#include <utility>

namespace dns {

Result<ZoneData> ZoneData::init(ZoneFile& zone_file, const DnsName& origin, std::uint32_t default_ttl,
                                std::string_view path) noexcept {
  ZoneData zone;
  zone.origin = origin;
  zone.default_ttl = default_ttl;
  zone.zone_records = zone_file.release();
  try {
    zone.file_path = path;
    for (const ZoneRecord& record : zone.zone_records) {
      if (record.rtype == QType::soa && record.name.eql(origin)) zone.soa = record;
      auto [slot, inserted] = zone.records.findOrInsert(record.name, record.name.hash());
      slot->value.push_back(record);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return zone;
}

const std::vector<ZoneRecord>* ZoneData::lookup(const DnsName& qname) const noexcept {
  const auto* slot = records.find(qname, qname.hash());
  return slot != nullptr ? &slot->value : nullptr;
}

void ZoneData::deinit() noexcept {
  records.release();
  soa.reset();
  std::vector<ZoneRecord>().swap(zone_records);
  std::string().swap(file_path);
}

LookupResult MemoryBackend::ReadSession::lookup(const DnsName& qname, QType qtype) const noexcept {
  const std::vector<ZoneRecord>* owner = zone_data_ != nullptr ? zone_data_->lookup(qname) : nullptr;
  if (owner == nullptr) return LookupResult::nxdomain();
  if (qtype == QType::any) return LookupResult::found(*owner);
  for (const ZoneRecord& record : *owner) {
    if (record.rtype == qtype) return LookupResult::found(*owner);
  }
  return LookupResult::nodata();
}

void MemoryBackend::ReadSession::deinit() noexcept {
  zone_data_ = nullptr;
  if (lock_.owns_lock()) lock_.unlock();
}

MemoryBackend::~MemoryBackend() { deinit(); }

void MemoryBackend::init(const IoContext& io) noexcept { io_ = io; }

VoidResult MemoryBackend::loadZone(std::string_view path, const DnsName& origin, std::uint32_t default_ttl) noexcept {
  ZoneData zone;
  {
    // The text is released as soon as the parse is done.
    DNS_ASSIGN_OR_RETURN(const std::string text, readWholeFile(path, kMaxZoneFileBytes));
    DNS_ASSIGN_OR_RETURN(ZoneFile file, zone::parse(text, origin, default_ttl));
    DNS_ASSIGN_OR_RETURN(zone, ZoneData::init(file, origin, default_ttl, path));
  }
  ZoneData replaced;
  try {
    std::lock_guard gate(writer_gate_);
    std::unique_lock lock(rwlock_);
    auto [slot, inserted] = zones_.findOrInsert(origin, origin.hash());
    replaced = std::exchange(slot->value, std::move(zone));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // The old zone (if any) is released here, after the lock: no session can
  // reach it any more.
  return {};
}

Result<MemoryBackend::ReadSession> MemoryBackend::openRead(const DnsName& zone) noexcept {
  std::shared_lock<std::shared_mutex> lock;
  {
    std::lock_guard gate(writer_gate_);
    lock = std::shared_lock(rwlock_);
  }
  const ZoneData* zone_data = getZone(zone);
  if (zone_data == nullptr) return std::unexpected(Error::ZoneNotFound);
  return ReadSession(std::move(lock), zone_data);
}

const ZoneData* MemoryBackend::getZone(const DnsName& origin) const noexcept {
  const auto* slot = zones_.find(origin, origin.hash());
  return slot != nullptr ? &slot->value : nullptr;
}

void MemoryBackend::deinit() noexcept {
  std::lock_guard gate(writer_gate_);
  std::unique_lock lock(rwlock_);
  zones_.release();
}

}  // namespace dns

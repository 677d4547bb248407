#include "engine/zone_key_memo.hpp"

#include <new>

namespace dns {

const ZoneKeyMemo::Zone* ZoneKeyMemo::find(const DnsName& zone) const noexcept {
  for (const Zone& known : zones_) {
    if (known.name.eql(zone)) return &known;
  }
  return nullptr;
}

void ZoneKeyMemo::remember(const DnsName& zone, std::optional<std::span<const DNSKEY>> keys) noexcept {
  if (zones_.size() == kMaxZones || find(zone) != nullptr) return;
  std::size_t bytes = 0;
  if (keys) {
    for (const DNSKEY& key : *keys) bytes += key.public_key.size();
  }
  if (bytes > kMaxKeyBytes - key_bytes_) return;
  try {
    Zone entry{.name = zone, .keys = std::nullopt};
    if (keys) {
      std::vector<DNSKEY>& kept = entry.keys.emplace();
      kept.reserve(keys->size());
      for (const DNSKEY& key : *keys) {
        if (key.public_key.isOwned() || key.public_key.empty()) {
          kept.push_back(key);
          continue;
        }
        auto owned = key.copyOwned();
        if (!owned) return;
        kept.push_back(std::move(*owned));
      }
    }
    zones_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return;
  }
  key_bytes_ += bytes;
}

}  // namespace dns

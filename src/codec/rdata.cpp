#include "codec/rdata.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace dns {
namespace {

using Value = RData::Value;
constexpr std::size_t kAlternatives = std::variant_size_v<Value>;
constexpr std::size_t kUnknownIndex = kAlternatives - 1;
static_assert(std::is_same_v<std::variant_alternative_t<kUnknownIndex, Value>, RData::Unknown>,
              "RData::Unknown must stay the last alternative");

template <std::size_t I>
constexpr std::uint16_t typeCodeAt() {
  return std::to_underlying(std::variant_alternative_t<I, Value>::kType);
}

// Type code -> alternative index. Codes below kDenseCodes (all the standard
// types) are one table lookup; the few private-use and high codes are searched.
constexpr std::size_t kDenseCodes = 512;

struct TypeIndex {
  std::array<std::uint8_t, kDenseCodes> dense{};
  std::array<std::pair<std::uint16_t, std::uint8_t>, kUnknownIndex> sparse{};
  std::size_t sparse_count = 0;

  std::size_t lookup(std::uint16_t code) const noexcept {
    if (code < kDenseCodes) return dense[code];
    for (std::size_t i = 0; i < sparse_count; ++i) {
      if (sparse[i].first == code) return sparse[i].second;
    }
    return kUnknownIndex;
  }
};

template <std::size_t... I>
constexpr TypeIndex buildTypeIndex(std::index_sequence<I...>) {
  TypeIndex index;
  index.dense.fill(static_cast<std::uint8_t>(kUnknownIndex));
  constexpr std::array<std::uint16_t, sizeof...(I)> codes{typeCodeAt<I>()...};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (codes[i] == codes[j]) throw "two RData alternatives have the same type code";
    }
    if (codes[i] < kDenseCodes) {
      index.dense[codes[i]] = static_cast<std::uint8_t>(i);
    } else {
      index.sparse[index.sparse_count++] = {codes[i], static_cast<std::uint8_t>(i)};
    }
  }
  return index;
}

constexpr TypeIndex kTypeIndex = buildTypeIndex(std::make_index_sequence<kUnknownIndex>{});

using ReadFn = VoidResult (*)(RData&, PacketReader&, std::uint16_t) noexcept;

template <std::size_t I>
VoidResult readAlternative(RData& out, PacketReader& reader, std::uint16_t rdlength) noexcept {
  return rdata::readPayloadInto(out.value.emplace<I>(), reader, rdlength);
}

template <std::size_t... I>
constexpr std::array<ReadFn, sizeof...(I)> buildReaders(std::index_sequence<I...>) {
  return {&readAlternative<I>...};
}

constexpr auto kReaders = buildReaders(std::make_index_sequence<kUnknownIndex>{});

}  // namespace

Result<RData> RData::readFrom(QType rtype, PacketReader& reader, std::uint16_t rdlength) noexcept {
  RData rdata;
  DNS_RETURN_IF_ERROR(readInto(rdata, rtype, reader, rdlength));
  return rdata;
}

VoidResult RData::readInto(RData& out, QType rtype, PacketReader& reader, std::uint16_t rdlength) noexcept {
  const std::size_t index = kTypeIndex.lookup(std::to_underlying(rtype));
  if (index != kUnknownIndex) return kReaders[index](out, reader, rdlength);
  Unknown& unknown = out.value.emplace<Unknown>();
  unknown.rtype = rtype;
  return rdata::readPayloadInto(unknown, reader, rdlength);
}

VoidResult RData::writeTo(PacketWriter& pw) const noexcept {
  return std::visit([&pw](const auto& payload) { return rdata::writePayload(payload, pw); }, value);
}

void RData::deinitOwned() noexcept {
  std::visit([](auto& payload) { rdata::forEachPayloadBytes(payload, [](ByteSlice& bytes) { bytes.release(); }); },
             value);
}

Result<RData> RData::copyOwned() const noexcept {
  RData copy = *this;
  bool failed = false;
  std::visit(
      [&failed](auto& payload) {
        rdata::forEachPayloadBytes(payload, [&failed](ByteSlice& bytes) {
          auto owned = ByteSlice::copyOwned(bytes.view());
          if (owned) bytes = std::move(*owned);
          else failed = true;
        });
      },
      copy.value);
  // A slice left borrowed must not escape: drop the whole copy.
  if (failed) return std::unexpected(Error::OutOfMemory);
  return copy;
}

Result<OwnedRData> OwnedRData::copyOf(const RData& borrowed) noexcept {
  DNS_ASSIGN_OR_RETURN(RData owned, borrowed.copyOwned());
  return OwnedRData(std::move(owned));
}

QType RData::rtype() const noexcept {
  return std::visit(
      [](const auto& payload) {
        using T = std::remove_cvref_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, Unknown>) return payload.rtype;
        else return T::kType;
      },
      value);
}

bool operator==(const RData& a, const RData& b) noexcept {
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&b](const auto& payload) {
        using T = std::remove_cvref_t<decltype(payload)>;
        const T& other = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, RData::Unknown>) {
          if (payload.rtype != other.rtype) return false;
        }
        return rdata::samePayload(payload, other);
      },
      a.value);
}

}  // namespace dns

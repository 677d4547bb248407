#include "dnssec/canonical.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <numeric>
#include <tuple>
#include <type_traits>

#include "codec/header.hpp"
#include "codec/rdata.hpp"
#include "codec/writer.hpp"

namespace dns {
namespace {

// RFC 4034 section 6.2 item 3: the types whose embedded names are lower-cased
// (of the types this codec knows); every other type keeps their case. NSEC is
// not among them (RFC 6840 section 5.1): signers sign its next name as written.
template <class T>
constexpr bool kLowersNames =
    std::is_same_v<T, NS> || std::is_same_v<T, CNAME> || std::is_same_v<T, PTR> || std::is_same_v<T, MX> ||
    std::is_same_v<T, SOA> || std::is_same_v<T, RRSIG> || std::is_same_v<T, MB> ||
    std::is_same_v<T, MG> || std::is_same_v<T, MR> || std::is_same_v<T, MINFO> || std::is_same_v<T, RP> ||
    std::is_same_v<T, AFSDB> || std::is_same_v<T, SIG> || std::is_same_v<T, NAPTR> || std::is_same_v<T, KX> ||
    std::is_same_v<T, SRV> || std::is_same_v<T, DNAME> || std::is_same_v<T, A6>;

template <class Field>
struct IsNameField : std::false_type {};
template <class T>
struct IsNameField<rdata::NameField<T>> : std::true_type {};

VoidResult writeCanonicalName(const DnsName& name, bool lower, PacketWriter& pw) noexcept {
  return pw.writeName(lower ? canonicalName(name) : name, false);
}

// One field of a layout, with every name uncompressed (RFC 4034 section 6.2
// item 2) and lower-cased when the type asks for it.
template <class Payload, class Field>
VoidResult writeCanonicalField(const Field& field, const Payload& value, bool lower, PacketWriter& pw) noexcept {
  if constexpr (IsNameField<Field>::value) {
    return writeCanonicalName(value.*(field.member), lower, pw);
  } else if constexpr (std::is_same_v<Field, rdata::A6PrefixNameField>) {
    if (!value.prefix_name) return {};
    return writeCanonicalName(*value.prefix_name, lower, pw);
  } else {
    return field.write(value, pw);
  }
}

template <class T>
VoidResult writeCanonicalPayload(const T& value, PacketWriter& pw) noexcept {
  const auto& layout = rdata::kLayout<T>;
  using Payload = typename std::remove_cvref_t<decltype(layout)>::Payload;
  const Payload& payload = value;
  VoidResult status;
  std::apply(
      [&](const auto&... field) {
        (void)(((status = writeCanonicalField(field, payload, kLowersNames<T>, pw)).has_value()) && ...);
      },
      layout.fields);
  return status;
}

template <std::size_t N>
Result<std::vector<std::uint8_t>> copyBytes(const std::array<std::uint8_t, N>& bytes) noexcept {
  try {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The record data through the codec's field writers, behind a scratch header
// and question that are cut off again.
Result<std::vector<std::uint8_t>> writeThroughCodec(const RData& rdata) noexcept {
  DNS_ASSIGN_OR_RETURN(PacketWriter pw, PacketWriter::init(DnsName{}, QType{}, QClass{}));
  const std::size_t start = pw.size();
  DNS_RETURN_IF_ERROR(
      std::visit([&pw](const auto& payload) { return writeCanonicalPayload(payload, pw); }, rdata.value));
  try {
    return std::vector<std::uint8_t>(pw.bytes().begin() + static_cast<std::ptrdiff_t>(start), pw.bytes().end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::size_t labelCount(const DnsName& name) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.len && name.storage[pos] != 0; pos += name.storage[pos] + 1u) ++count;
  return count;
}

// The owner as it enters the signed data (RFC 4035 section 5.3.2): lower-cased,
// and for a wildcard expansion "*." plus the owner's rightmost `rrsig_labels`
// labels.
Result<DnsName> signedOwner(const DnsName& owner, std::uint8_t rrsig_labels) noexcept {
  const std::size_t labels = labelCount(owner);
  if (rrsig_labels > labels) return std::unexpected(Error::InvalidRRSIG);
  DnsName name = canonicalName(owner);
  if (rrsig_labels == labels) return name;
  std::size_t pos = 0;
  for (std::size_t skip = labels - rrsig_labels; skip > 0; --skip) pos += name.storage[pos] + 1u;
  const std::size_t suffix = name.len - pos;
  DnsName wildcard;
  wildcard.storage[0] = 1;
  wildcard.storage[1] = '*';
  std::copy_n(name.storage.begin() + static_cast<std::ptrdiff_t>(pos), suffix, wildcard.storage.begin() + 2);
  wildcard.len = static_cast<std::uint8_t>(2 + suffix);
  return wildcard;
}

// Length of the RRSIG part up to and including the signer's terminating zero
// byte; InvalidRRSIG when it is malformed.
Result<std::size_t> rrsigPartLength(std::span<const std::uint8_t> part) noexcept {
  if (part.size() < kRrsigFixedBytes + 1) return std::unexpected(Error::InvalidRRSIG);
  std::size_t pos = kRrsigFixedBytes;
  while (part[pos] != 0) {
    const std::size_t label = part[pos];
    if (label > kMaxLabelLength || label >= part.size() - pos - 1) return std::unexpected(Error::InvalidRRSIG);
    pos += label + 1;
  }
  return pos + 1;
}

template <class Address>
const Address* addressOf(const DnsRecord& record) noexcept {
  return record.rdata.get<Address>();
}

}  // namespace

bool isWildcardExpansion(std::uint8_t rrsig_labels, const DnsName& owner) noexcept {
  return rrsig_labels < labelCount(owner);
}

DnsName canonicalName(const DnsName& name) noexcept {
  DnsName lower = name;
  lower.makeLowerCase();
  return lower;
}

Result<std::vector<std::uint8_t>> serializeRData(const DnsRecord& record) noexcept {
  if (const A* a = record.rdata.get<A>()) return copyBytes(a->addr);
  if (const AAAA* aaaa = record.rdata.get<AAAA>()) return copyBytes(aaaa->addr);
  return writeThroughCodec(record.rdata);
}

VoidResult ByteBufferSink::update(std::span<const std::uint8_t> bytes) noexcept {
  try {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

Result<CanonicalRRset> CanonicalRRset::init(std::span<const DnsRecord> records) noexcept {
  if (records.empty()) return std::unexpected(Error::EmptyRRset);
  const DnsRecord& first = records.front();
  for (const DnsRecord& record : records.subspan(1)) {
    if (!record.name.eql(first.name)) return std::unexpected(Error::MixedNames);
    if (record.rtype != first.rtype) return std::unexpected(Error::MixedTypes);
    if (record.rclass != first.rclass) return std::unexpected(Error::MixedClasses);
  }

  CanonicalRRset rrset;
  rrset.records_ = records;
  try {
    rrset.order_.resize(records.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::iota(rrset.order_.begin(), rrset.order_.end(), std::size_t{0});

  const bool fast = records.size() <= kFastPathRecords &&
                    std::ranges::all_of(records, [&](const DnsRecord& r) {
                      return (first.rtype == QType::a && addressOf<A>(r) != nullptr) ||
                             (first.rtype == QType::aaaa && addressOf<AAAA>(r) != nullptr);
                    });
  if (fast) {
    rrset.orderByAddress();
    DNS_RETURN_IF_ERROR(rrset.serializeAll());
  } else {
    DNS_RETURN_IF_ERROR(rrset.serializeAll());
    rrset.orderByRdata();
  }
  return rrset;
}

void CanonicalRRset::deinit() noexcept {
  std::vector<std::size_t>().swap(order_);
  std::vector<std::vector<std::uint8_t>>().swap(rdata_wire_);
  records_ = {};
}

bool CanonicalRRset::rdataLess(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

VoidResult CanonicalRRset::serializeAll() noexcept {
  try {
    rdata_wire_.reserve(records_.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (const DnsRecord& record : records_) {
    DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> wire, serializeRData(record));
    rdata_wire_.push_back(std::move(wire));  // reserved: cannot throw
  }
  return {};
}

void CanonicalRRset::orderByAddress() noexcept {
  auto address = [this](std::size_t i) -> std::span<const std::uint8_t> {
    if (const A* a = addressOf<A>(records_[i])) return a->addr;
    return addressOf<AAAA>(records_[i])->addr;
  };
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t x, std::size_t y) { return rdataLess(address(x), address(y)); });
}

void CanonicalRRset::orderByRdata() noexcept {
  std::stable_sort(order_.begin(), order_.end(),
                   [this](std::size_t x, std::size_t y) { return rdataLess(rdata_wire_[x], rdata_wire_[y]); });
}

VoidResult rrsetDigest(std::span<const std::uint8_t> rrsig_part, const CanonicalRRset& rrset,
                       SignedDataSink& sink) noexcept {
  DNS_ASSIGN_OR_RETURN(const std::size_t part_length, rrsigPartLength(rrsig_part));
  if (rrset.records().empty()) return std::unexpected(Error::EmptyRRset);
  DNS_ASSIGN_OR_RETURN(const DnsName owner, signedOwner(rrset.records().front().name, rrsig_part[3]));
  DNS_RETURN_IF_ERROR(sink.update(rrsig_part.first(part_length)));

  // Owner, type, class, original TTL and RDATA length of one record, fed as
  // one piece.
  std::array<std::uint8_t, kMaxNameLength + kRecordHeaderSize> head{};
  std::copy_n(owner.storage.begin(), owner.len, head.begin());
  std::uint8_t* fixed = head.data() + owner.len;
  std::copy_n(rrsig_part.begin() + 4, 4, fixed + 4);  // RFC 4034 3.1.8.1: the RRSIG's original TTL
  for (const std::size_t index : rrset.order()) {
    const DnsRecord& record = rrset.records()[index];
    const std::span<const std::uint8_t> rdata = rrset.rdataWire(index);
    // Only names that arrived compressed and expand can make it this long.
    if (rdata.size() > 0xFFFF) return std::unexpected(Error::InvalidRRSIG);
    writeU16(fixed, static_cast<std::uint16_t>(record.rtype));
    writeU16(fixed + 2, static_cast<std::uint16_t>(record.rclass));
    writeU16(fixed + 8, static_cast<std::uint16_t>(rdata.size()));
    DNS_RETURN_IF_ERROR(sink.update(std::span<const std::uint8_t>(head).first(owner.len + kRecordHeaderSize)));
    DNS_RETURN_IF_ERROR(sink.update(rdata));
  }
  return {};
}

}  // namespace dns

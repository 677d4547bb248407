#include "codec/writer.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace dns {

namespace {

// A name written as labels and a pointer follows one pointer more than the
// name it points into, and the reader follows at most kMaxNamePointers.
constexpr unsigned kMaxCandidatePointers = kMaxNamePointers - 1;
constexpr std::size_t kMaxLabels = 128;  // a 255-byte name has at most 127 labels

// Offsets of label starts, collected without allocation.
struct LabelList {
  std::array<std::size_t, kMaxLabels> start;  // only the first `count` are set
  std::size_t count = 0;
};

// Labels of a name (offsets within the name), up to the terminator.
LabelList nameLabels(const DnsName& name) noexcept {
  LabelList labels;
  for (std::size_t p = 0; p < name.len && labels.count < kMaxLabels;) {
    const std::size_t length = name.storage[p];
    if (length == 0 || length > name.len - p - 1) break;
    labels.start[labels.count++] = p;
    p += length + 1;
  }
  return labels;
}

// Labels of the name written at `pos`, following our own pointers to where the
// labels physically lie. A walk that does not reach the terminator within
// kMaxCandidatePointers yields no labels: compared from the right, a cut-off
// list would match a tail the name does not have, and a pointer into a longer
// chain would make a name the reader rejects.
LabelList bufferLabels(std::span<const std::uint8_t> buf, std::size_t pos) noexcept {
  LabelList labels;
  unsigned pointers = 0;
  std::size_t p = pos;
  while (p < buf.size() && labels.count < kMaxLabels) {
    const std::uint8_t b = buf[p];
    if (b == 0) return labels;
    if (b >= 0xC0) {
      if (p + 1 >= buf.size() || pointers == kMaxCandidatePointers) break;
      p = (std::size_t{b & 0x3Fu} << 8) | buf[p + 1];
      ++pointers;
      continue;
    }
    if (b >= 0x40 || b > buf.size() - p - 1) break;
    labels.start[labels.count++] = p;
    p += std::size_t{b} + 1;
  }
  labels.count = 0;  // not `return {}`: that would zero the whole array
  return labels;
}

// Compares the two label lists from the right end.
PacketWriter::LookupResult matchFromRight(const DnsName& name, const LabelList& name_labels,
                                          std::span<const std::uint8_t> buf,
                                          const LabelList& candidate) noexcept {
  PacketWriter::LookupResult result;
  std::size_t matched = 0;
  std::size_t i = name_labels.count;
  std::size_t j = candidate.count;
  while (i > 0 && j > 0) {
    const std::uint8_t* ours = name.storage.data() + name_labels.start[i - 1];
    const std::uint8_t* theirs = buf.data() + candidate.start[j - 1];
    if (ours[0] != theirs[0] || !equalIgnoringCase(ours + 1, theirs + 1, ours[0])) break;
    matched += std::size_t{ours[0]} + 1;
    result.offset = candidate.start[j - 1];
    --i;
    --j;
  }
  if (matched > 0) result.match_len = matched + 1;
  return result;
}

}  // namespace

Result<PacketWriter> PacketWriter::init(const DnsName& qname, QType qtype, QClass qclass) noexcept {
  PacketWriter writer;
  try {
    writer.buf_.reserve(kReservedBytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::array<std::uint8_t, kHeaderSize> header{};
  dns::writeU16(header.data() + 4, 1);  // QDCOUNT
  DNS_RETURN_IF_ERROR(writer.append(header));
  if (qname.isEmpty()) {
    DNS_RETURN_IF_ERROR(writer.writeU8(0));
  } else {
    DNS_RETURN_IF_ERROR(writer.append(qname.wireBytes()));
    writer.recordPosition(kHeaderSize);
  }
  DNS_RETURN_IF_ERROR(writer.writeU16(static_cast<std::uint16_t>(qtype)));
  DNS_RETURN_IF_ERROR(writer.writeU16(static_cast<std::uint16_t>(qclass)));
  return writer;
}

VoidResult PacketWriter::startRecord(const DnsName& owner, QType rtype, QClass rclass,
                                     std::uint32_t ttl, Section section) noexcept {
  // A second question would raise QDCOUNT to 2, which no reader accepts.
  if (section == Section::question) return std::unexpected(Error::InvalidQuestion);
  DNS_RETURN_IF_ERROR(commit());
  rollback_pos_ = buf_.size();
  rollback_name_count_ = name_count_;
  current_section_ = section;
  DNS_RETURN_IF_ERROR(writeName(owner, true));
  std::array<std::uint8_t, kRecordHeaderSize> fixed{};  // RDLENGTH stays 0 until commit
  dns::writeU16(fixed.data(), static_cast<std::uint16_t>(rtype));
  dns::writeU16(fixed.data() + 2, static_cast<std::uint16_t>(rclass));
  dns::writeU16(fixed.data() + 4, static_cast<std::uint16_t>(ttl >> 16));
  dns::writeU16(fixed.data() + 6, static_cast<std::uint16_t>(ttl));
  DNS_RETURN_IF_ERROR(append(fixed));
  rdata_start_ = buf_.size();
  return {};
}

VoidResult PacketWriter::writeU8(std::uint8_t value) noexcept {
  return append(std::span<const std::uint8_t>(&value, 1));
}

VoidResult PacketWriter::writeU16(std::uint16_t value) noexcept {
  std::array<std::uint8_t, 2> bytes;
  dns::writeU16(bytes.data(), value);
  return append(bytes);
}

VoidResult PacketWriter::writeU32(std::uint32_t value) noexcept {
  const std::array<std::uint8_t, 4> bytes{
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return append(bytes);
}

VoidResult PacketWriter::writeIPv4(std::span<const std::uint8_t, 4> address) noexcept {
  return append(address);
}

VoidResult PacketWriter::writeIPv6(std::span<const std::uint8_t, 16> address) noexcept {
  return append(address);
}

VoidResult PacketWriter::writeBlob(std::span<const std::uint8_t> bytes) noexcept {
  return append(bytes);
}

VoidResult PacketWriter::writeName(const DnsName& name, bool compress) noexcept {
  if (name.isEmpty()) return writeU8(0);
  LookupResult best;
  if (compress && !name.isRoot()) best = lookupName(name);
  // A pointer holds 14 bits of offset (RFC 1035 4.1.4).
  if (best.offset == 0 || best.offset > kMaxPointerOffset) {
    const std::size_t start = buf_.size();
    DNS_RETURN_IF_ERROR(append(name.wireBytes()));
    recordPosition(start);
    return {};
  }
  const std::size_t front = name.len - best.match_len;
  if (front > 0) {
    const std::size_t start = buf_.size();
    DNS_RETURN_IF_ERROR(append(name.wireBytes().first(front)));
    recordPosition(start);
  }
  return writeU16(static_cast<std::uint16_t>(0xC000 | best.offset));
}

PacketWriter::LookupResult PacketWriter::lookupName(const DnsName& name) const noexcept {
  LookupResult best;
  const LabelList labels = nameLabels(name);
  if (labels.count == 0) return best;
  for (std::size_t k = 0; k < name_count_; ++k) {
    const LookupResult candidate =
        matchFromRight(name, labels, buf_, bufferLabels(buf_, name_positions_[k]));
    // Strictly longer only: among equal matches the earliest recorded wins.
    if (candidate.match_len > best.match_len) best = candidate;
  }
  return best;
}

VoidResult PacketWriter::commit() noexcept {
  if (rdata_start_ == 0) return {};
  const std::size_t rdlength = buf_.size() - rdata_start_;
  if (rdlength > 0xFFFF) return std::unexpected(Error::RdataTooLong);
  // ANCOUNT at 6, NSCOUNT at 8, ARCOUNT at 10.
  const std::size_t count_offset =
      4 + 2 * std::min<std::size_t>(static_cast<std::size_t>(current_section_), 3);
  const std::uint16_t count = readHeaderU16(count_offset);
  if (count == 0xFFFF) return std::unexpected(Error::RdataTooLong);
  dns::writeU16(buf_.data() + rdata_start_ - 2, static_cast<std::uint16_t>(rdlength));
  writeHeaderU16(count_offset, static_cast<std::uint16_t>(count + 1));
  rdata_start_ = 0;
  return {};
}

void PacketWriter::rollback() noexcept {
  buf_.resize(std::min(rollback_pos_, buf_.size()));
  name_count_ = rollback_name_count_;
  rdata_start_ = 0;
}

Result<std::vector<std::uint8_t>> PacketWriter::finish() noexcept {
  DNS_RETURN_IF_ERROR(commit());
  std::vector<std::uint8_t> message = std::move(buf_);
  deinit();
  return message;
}

void PacketWriter::deinit() noexcept {
  std::vector<std::uint8_t>().swap(buf_);
  name_count_ = 0;
  rdata_start_ = 0;
  rollback_pos_ = 0;
  rollback_name_count_ = 0;
  current_section_ = Section::answer;
}

VoidResult PacketWriter::append(std::span<const std::uint8_t> bytes) noexcept {
  try {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// Offsets beyond 0x3FFF cannot be pointer targets; a full table is never
// evicted from, later names are simply not recorded.
void PacketWriter::recordPosition(std::size_t offset) noexcept {
  if (offset > kMaxPointerOffset || name_count_ >= kMaxNamePositions) return;
  name_positions_[name_count_++] = static_cast<std::uint16_t>(offset);
}

std::uint16_t PacketWriter::readHeaderU16(std::size_t offset) const noexcept {
  return dns::readU16(buf_.data() + offset);
}

void PacketWriter::writeHeaderU16(std::size_t offset, std::uint16_t value) noexcept {
  dns::writeU16(buf_.data() + offset, value);
}

}  // namespace dns

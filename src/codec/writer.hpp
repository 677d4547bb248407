// PacketWriter: builds one DNS message with compressed names and record
// transactions.
//
// A writer holds the header and exactly one question from init(); records
// follow one at a time: startRecord() writes the owner and fixed fields, the
// caller appends the RDATA, commit() patches RDLENGTH and counts the record,
// rollback() removes a record that was not completed. The header counts change
// only in commit(), so a rolled-back record leaves no trace in the buffer, the
// counts or the compression table. Records must be added in section order; the
// writer does not check it. The writer never limits the message size: callers
// check the finished length.
//
// Names are compressed with RFC 1035 4.1.4 pointers against a table of up to
// 128 earlier name positions (offsets up to 0x3FFF). One writer per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "codec/header.hpp"
#include "codec/name.hpp"

namespace dns {

class PacketWriter {
 public:
  static constexpr std::size_t kMaxNamePositions = 128;
  static constexpr std::size_t kMaxPointerOffset = 0x3FFF;
  static constexpr std::size_t kReservedBytes = 512;

  // The result of a compression search.
  struct LookupResult {
    std::size_t offset = 0;     // buffer offset of the first matching label; 0: none
    std::size_t match_len = 0;  // wire bytes of the name the match covers, terminator included
  };

  // A writer holding the header (all zero except QDCOUNT 1) and the question:
  // qname uncompressed (recorded as the first compression candidate; an empty
  // qname is one zero byte), qtype and qclass. Error: OutOfMemory.
  [[nodiscard]] static Result<PacketWriter> init(const DnsName& qname, QType qtype, QClass qclass) noexcept;

  PacketWriter(PacketWriter&&) noexcept = default;
  PacketWriter& operator=(PacketWriter&&) noexcept = default;
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;
  ~PacketWriter() = default;

  // A view of the message's header for setting the ID and flags. Valid until
  // the next write to this writer. Precondition: not finished.
  [[nodiscard]] HeaderView getHeader() noexcept { return HeaderView(buf_); }

  // Commits the open record, if any (its error is returned as is), then opens
  // a record in `section` (answer, authority or additional): owner name
  // compressed, type, class, TTL and an RDLENGTH placeholder. On OutOfMemory
  // no record is open and part of it may be in the buffer: call rollback().
  // The question section holds only the question of init(): asking for it
  // fails with InvalidQuestion before anything changes.
  [[nodiscard]] VoidResult startRecord(const DnsName& owner, QType rtype, QClass rclass,
                                       std::uint32_t ttl, Section section) noexcept;

  // Appenders for RDATA or raw data; each fails only with OutOfMemory.
  [[nodiscard]] VoidResult writeU8(std::uint8_t value) noexcept;
  [[nodiscard]] VoidResult writeU16(std::uint16_t value) noexcept;  // big-endian
  [[nodiscard]] VoidResult writeU32(std::uint32_t value) noexcept;  // big-endian
  [[nodiscard]] VoidResult writeIPv4(std::span<const std::uint8_t, 4> address) noexcept;
  [[nodiscard]] VoidResult writeIPv6(std::span<const std::uint8_t, 16> address) noexcept;
  [[nodiscard]] VoidResult writeBlob(std::span<const std::uint8_t> bytes) noexcept;
  // Writes a name, compressed against earlier names when `compress` is set.
  // The empty name is one zero byte; the root is always the one zero byte.
  [[nodiscard]] VoidResult writeName(const DnsName& name, bool compress) noexcept;

  // Closes the open record: RDLENGTH is patched and the record counted in its
  // section. No open record: nothing happens. RdataTooLong when the RDATA
  // exceeds 65535 bytes or the section count is already 65535; the record then
  // stays open and must be rolled back.
  [[nodiscard]] VoidResult commit() noexcept;
  // Discards the record started last (open or failed): buffer and compression
  // table return to their state before its startRecord().
  void rollback() noexcept;
  // Commits the open record and hands over the message; the writer is empty
  // afterwards. Errors: those of commit().
  [[nodiscard]] Result<std::vector<std::uint8_t>> finish() noexcept;
  // Drops the message of an abandoned writer (harmless after finish()).
  void deinit() noexcept;

  // The best compression candidate for `name`: the longest match of whole
  // labels from the right; among equal lengths the earliest recorded one.
  [[nodiscard]] LookupResult lookupName(const DnsName& name) const noexcept;

  // The message bytes written so far and their count.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return buf_; }
  [[nodiscard]] std::size_t size() const noexcept { return buf_.size(); }
  // Section of the open or last record (answer after init).
  [[nodiscard]] Section currentSection() const noexcept { return current_section_; }

 private:
  PacketWriter() = default;

  VoidResult append(std::span<const std::uint8_t> bytes) noexcept;
  void recordPosition(std::size_t offset) noexcept;
  std::uint16_t readHeaderU16(std::size_t offset) const noexcept;
  void writeHeaderU16(std::size_t offset, std::uint16_t value) noexcept;

  std::vector<std::uint8_t> buf_;
  std::size_t name_count_ = 0;
  std::array<std::uint16_t, kMaxNamePositions> name_positions_{};
  std::size_t rdata_start_ = 0;  // 0: no open record (records start at >= 12)
  std::size_t rollback_pos_ = 0;
  std::size_t rollback_name_count_ = 0;
  Section current_section_ = Section::answer;
};

}  // namespace dns

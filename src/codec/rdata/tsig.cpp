#include "codec/rdata/tsig.hpp"

#include <limits>

namespace dns::rdata {

VoidResult TsigTimeField::read(TSIG& value, ReadContext& ctx) const noexcept {
  DNS_ASSIGN_OR_RETURN(std::uint16_t high, ctx.reader.readU16());
  DNS_ASSIGN_OR_RETURN(std::uint32_t low, ctx.reader.readU32());
  value.time_signed = (std::uint64_t{high} << 32) | low;
  return {};
}

VoidResult TsigTimeField::write(const TSIG& value, PacketWriter& pw) const noexcept {
  const std::uint64_t time = value.time_signed & TSIG::kMaxTimeSigned;
  DNS_RETURN_IF_ERROR(pw.writeU16(static_cast<std::uint16_t>(time >> 32)));
  return pw.writeU32(static_cast<std::uint32_t>(time));
}

VoidResult U16LengthBytesField::read(TSIG& value, ReadContext& ctx) const noexcept {
  DNS_ASSIGN_OR_RETURN(std::uint16_t length, ctx.reader.readU16());
  DNS_ASSIGN_OR_RETURN(value.*member, ctx.reader.readBlob(length));
  return {};
}

VoidResult U16LengthBytesField::check(const TSIG& value) const noexcept {
  if ((value.*member).size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(Error::FieldTooLong);
  }
  return {};
}

VoidResult U16LengthBytesField::write(const TSIG& value, PacketWriter& pw) const noexcept {
  const ByteSlice& bytes = value.*member;
  DNS_RETURN_IF_ERROR(pw.writeU16(static_cast<std::uint16_t>(bytes.size())));
  return pw.writeBlob(bytes);
}

}  // namespace dns::rdata

#include "codec/rdata/obsolete.hpp"

namespace dns::rdata {

VoidResult A6PrefixLengthField::read(A6& value, ReadContext& ctx) const noexcept {
  DNS_ASSIGN_OR_RETURN(value.prefix_len, ctx.reader.readU8());
  if (value.prefix_len > A6::kMaxPrefixLength) return std::unexpected(Error::RdataLengthMismatch);
  return {};
}

VoidResult A6SuffixField::read(A6& value, ReadContext& ctx) const noexcept {
  DNS_ASSIGN_OR_RETURN(value.address_suffix, ctx.reader.readBlob(A6::suffixLength(value.prefix_len)));
  return {};
}

VoidResult A6PrefixNameField::read(A6& value, ReadContext& ctx) const noexcept {
  if (value.prefix_len == 0) {
    value.prefix_name.reset();
    return {};
  }
  DNS_ASSIGN_OR_RETURN(value.prefix_name, ctx.reader.readName());
  return {};
}

VoidResult A6PrefixNameField::write(const A6& value, PacketWriter& pw) const noexcept {
  if (!value.prefix_name) return {};
  return pw.writeName(*value.prefix_name, false);
}

bool A6PrefixNameField::equal(const A6& a, const A6& b) const noexcept {
  if (a.prefix_name.has_value() != b.prefix_name.has_value()) return false;
  return !a.prefix_name || sameName(*a.prefix_name, *b.prefix_name);
}

}  // namespace dns::rdata

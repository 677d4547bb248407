#include "codec/rdata/byte_slice.hpp"

#include <algorithm>
#include <new>

namespace dns {

Result<ByteSlice> ByteSlice::copyOwned(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return ByteSlice{};
  try {
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::ranges::copy(bytes, buffer.get());
    ByteSlice slice(std::span<const std::uint8_t>(buffer.get(), bytes.size()));
    slice.owner_ = std::move(buffer);
    return slice;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool operator==(const ByteSlice& a, const ByteSlice& b) noexcept {
  return std::ranges::equal(a.view_, b.view_);
}

}  // namespace dns

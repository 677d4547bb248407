// ByteSlice: a run of record-data bytes.
//
// Decoded record data borrows: the slice is a view into the received message,
// which must outlive it. Values built to outlive a message (zone records, DNSSEC
// key copies) own their bytes instead: the slice then shares ownership of one
// immutable buffer, so copies stay cheap and the bytes are freed with the last
// copy or by release().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"

namespace dns {

class ByteSlice {
 public:
  constexpr ByteSlice() noexcept = default;
  // Borrows `bytes`; the caller keeps them alive.
  constexpr ByteSlice(std::span<const std::uint8_t> bytes) noexcept : view_(bytes) {}

  // A slice owning a copy of `bytes`; an empty input allocates nothing.
  // Error: OutOfMemory.
  [[nodiscard]] static Result<ByteSlice> copyOwned(std::span<const std::uint8_t> bytes) noexcept;

  [[nodiscard]] constexpr std::span<const std::uint8_t> view() const noexcept { return view_; }
  constexpr operator std::span<const std::uint8_t>() const noexcept { return view_; }
  [[nodiscard]] constexpr const std::uint8_t* data() const noexcept { return view_.data(); }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return view_.size(); }
  [[nodiscard]] constexpr bool empty() const noexcept { return view_.empty(); }
  [[nodiscard]] constexpr auto begin() const noexcept { return view_.begin(); }
  [[nodiscard]] constexpr auto end() const noexcept { return view_.end(); }
  [[nodiscard]] constexpr std::uint8_t operator[](std::size_t i) const noexcept { return view_[i]; }

  // Whether this slice holds a share of bytes it owns.
  [[nodiscard]] bool isOwned() const noexcept { return owner_ != nullptr; }
  // Drops this slice's share of owned bytes (freed when no copy holds them any
  // more) and leaves the slice empty. A borrowed slice just becomes empty.
  void release() noexcept {
    owner_.reset();
    view_ = {};
  }

  // Same bytes, however they are held.
  friend bool operator==(const ByteSlice& a, const ByteSlice& b) noexcept;

 private:
  std::span<const std::uint8_t> view_;
  std::shared_ptr<const std::uint8_t[]> owner_;
};

}  // namespace dns

// The engine settings built into the programs when the build is configured
// (cmake/BuildSettings.cmake): the root hints, the name-server port, the root
// trust anchor and the caches' memory budget. Only the programs read them; the engine and the validator
// take them as options, so tests can pass their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "codec/rdata/dnssec.hpp"
#include "engine/recursor.hpp"

namespace dns::builtin_settings {

// DNS_ROOT_HINTS: IPv4 addresses of the root name servers, in the order they
// are asked.
[[nodiscard]] std::span<const std::string_view> rootHints() noexcept;
// DNS_NAMESERVER_PORT: the port of every upstream name server.
[[nodiscard]] std::uint16_t nameserverPort() noexcept;
// DNS_CACHE_MAX_MB: the caches' budget, in bytes.
[[nodiscard]] std::size_t cacheMaxBytes() noexcept;
// DNS_ROOT_KSK as configured: flags, protocol, algorithm and base64 key.
[[nodiscard]] std::string_view rootKskText() noexcept;
// The key decoded from it while compiling; its bytes are static data.
[[nodiscard]] DNSKEY rootKsk() noexcept;

// All of them as the engine takes them, with its network exchange.
[[nodiscard]] RecursorSettings recursorSettings() noexcept;

}  // namespace dns::builtin_settings

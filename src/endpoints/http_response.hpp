// The shape of every answer of the HTTP endpoint, shared by the server and the
// pages it serves.
#pragma once

#include <string_view>

#include "base/endpoint.hpp"

namespace dns {

// Writes one complete answer: status line, Content-Type, Content-Length,
// "Connection: close", the blank line and the body, then flushes. A write error
// ends it silently; there is no write timeout.
void sendResponse(StreamWriter& writer, std::string_view status, std::string_view content_type,
                  std::string_view body) noexcept;

// The plain-text error answers; the status text is the body without its final
// newline.
inline constexpr std::string_view kNotFoundBody = "404 Not Found\n";
inline constexpr std::string_view kMethodNotAllowedBody = "405 Method Not Allowed\n";
inline constexpr std::string_view kPayloadTooLargeBody = "413 Payload Too Large\n";
inline constexpr std::string_view kInternalErrorBody = "500 Internal Server Error\n";
void sendErrorResponse(StreamWriter& writer, std::string_view body) noexcept;

}  // namespace dns

#include "endpoints/http_response.hpp"

#include <charconv>

namespace dns {

void sendResponse(StreamWriter& writer, std::string_view status, std::string_view content_type,
                  std::string_view body) noexcept {
  char length[24];
  auto length_end = std::to_chars(length, length + sizeof(length), body.size()).ptr;
  writer.write("HTTP/1.1 ");
  writer.write(status);
  writer.write("\r\nContent-Type: ");
  writer.write(content_type);
  writer.write("\r\nContent-Length: ");
  writer.write(std::string_view(length, static_cast<std::size_t>(length_end - length)));
  writer.write("\r\nConnection: close\r\n\r\n");
  writer.write(body);
  writer.flush();
}

void sendErrorResponse(StreamWriter& writer, std::string_view body) noexcept {
  sendResponse(writer, body.substr(0, body.size() - 1), "text/plain", body);
}

}  // namespace dns

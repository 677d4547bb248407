#include "base/error.hpp"

namespace dns {

std::string_view errorName(Error error) noexcept {
  switch (error) {
#define DNS_ERROR_NAME(name) \
  case Error::name:          \
    return #name;
    DNS_ERROR_LIST(DNS_ERROR_NAME)
#undef DNS_ERROR_NAME
  }
  return "Unexpected";
}

}  // namespace dns

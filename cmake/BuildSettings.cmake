# Turns the build-time settings into a generated header. The root hints are
# checked here so that a malformed list fails the configure step, not the daemon;
# the trust anchor is checked at compile time by its decoder (see trust_anchor).
foreach(hint IN LISTS DNS_ROOT_HINTS)
  if(NOT hint MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "DNS_ROOT_HINTS: '${hint}' is not an IPv4 address")
  endif()
endforeach()
if(NOT DNS_NAMESERVER_PORT MATCHES "^[0-9]+$" OR DNS_NAMESERVER_PORT GREATER 65535 OR DNS_NAMESERVER_PORT EQUAL 0)
  message(FATAL_ERROR "DNS_NAMESERVER_PORT: '${DNS_NAMESERVER_PORT}' is not a port number")
endif()
if(NOT DNS_CACHE_MAX_MB MATCHES "^[0-9]+$" OR DNS_CACHE_MAX_MB LESS 4 OR DNS_CACHE_MAX_MB GREATER 1048576)
  message(FATAL_ERROR "DNS_CACHE_MAX_MB: '${DNS_CACHE_MAX_MB}' is not a size in MiB from 4 to 1048576")
endif()
set(DNS_ROOT_HINTS_INIT "")
foreach(hint IN LISTS DNS_ROOT_HINTS)
  string(APPEND DNS_ROOT_HINTS_INIT "    \"${hint}\",\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings.hpp @ONLY)
add_custom_target(build_settings)

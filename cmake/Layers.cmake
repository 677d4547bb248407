# The layers of the library, lowest first. Each is a folder under src/ and a
# static library; a layer may include and link only the layers it lists. The
# same table drives the include check (cmake/check_layers.cmake, run by ctest).
set(DNS_LAYERS base codec dnssec engine endpoints daemon auth)
set(DNS_LAYER_DEPS_base "")
set(DNS_LAYER_DEPS_codec base)
set(DNS_LAYER_DEPS_dnssec base codec)
set(DNS_LAYER_DEPS_engine base codec dnssec)
set(DNS_LAYER_DEPS_endpoints base codec)
set(DNS_LAYER_DEPS_daemon base codec dnssec engine endpoints)
set(DNS_LAYER_DEPS_auth base codec endpoints daemon)

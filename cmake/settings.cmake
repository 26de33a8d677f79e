# Settings with no fixed value. Each is a cache variable (-D<name>=...) compiled into
# platform/config/settings.hpp; an environment variable of the same name overrides it at run time.
set(PALOMIRE_SETTINGS
  PALOMIRE_DOWNLOAD_ENDPOINT "https://palomire.app"
  PALOMIRE_UPDATE_ENDPOINT "https://palomire.app/setup/latest.json"
  PALOMIRE_UPDATE_PUBLIC_KEY ""
  PALOMIRE_GSA_LOOKUP_URL "https://gsa.apple.com/grandslam/GsService2/lookup"
  PALOMIRE_DEVELOPER_SERVICES_URL "https://developerservices2.apple.com"
  PALOMIRE_ANISETTE_SERVERS "https://ani.sidestore.io,https://ani.stikstore.app,https://ani.tobrin.dev"
  PALOMIRE_EXTRA_ROOT_CA ""
  PALOMIRE_KEYRING_PROBE_USER "vimp"
  PALOMIRE_KEYRING_PROBE_PASSWORD "vimp"
)

set(settings_body "")
list(LENGTH PALOMIRE_SETTINGS settings_length)
math(EXPR settings_last "${settings_length} - 1")
foreach(index RANGE 0 ${settings_last} 2)
  math(EXPR value_index "${index} + 1")
  list(GET PALOMIRE_SETTINGS ${index} name)
  list(GET PALOMIRE_SETTINGS ${value_index} default_value)
  set(${name} "${default_value}" CACHE STRING "Setting ${name}")
  string(APPEND settings_body "inline constexpr Setting ${name}{\"${name}\", \"${${name}}\"};\n")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/platform/config/settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/platform/config/settings.hpp @ONLY)

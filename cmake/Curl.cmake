# The libcurl every program, test and benchmark links: the target CURL::libcurl.
#
# scripts/install-deps.sh builds a static libcurl with only what the agent uses
# (HTTP/1.1 and HTTPS through OpenSSL, proxies with Basic authentication, gzip)
# under ${VELMORA_DEPS_DIR}/curl-<Debian version>. It is preferred when present:
# the shared system libcurl brings some twenty libraries into every process
# that links it, which the agent never calls and which cost it memory. Without
# it, or with VELMORA_SYSTEM_CURL=ON, the system libcurl (libcurl4-openssl-dev)
# is linked. The configuration says which one it took.
#
# Needs OpenSSL::SSL, OpenSSL::Crypto, ZLIB::ZLIB and Threads::Threads found first.

option(VELMORA_SYSTEM_CURL "Link the system's shared libcurl even when a static one was built" OFF)
# The same place as install-deps uses: its VELMORA_DEPS_DIR, else /opt/velmora-deps.
if(DEFINED ENV{VELMORA_DEPS_DIR})
  set(_velmora_deps_default $ENV{VELMORA_DEPS_DIR})
else()
  set(_velmora_deps_default /opt/velmora-deps)
endif()
set(VELMORA_DEPS_DIR ${_velmora_deps_default} CACHE PATH "Where scripts/install-deps.sh builds libraries")

set(_velmora_curl_lib "")
if(NOT VELMORA_SYSTEM_CURL)
  # CONFIGURE_DEPENDS: a libcurl that install-deps builds after this
  # configuration (a new Debian version, or the first one) makes the next
  # build configure again and link it.
  file(GLOB _velmora_curl_libs CONFIGURE_DEPENDS ${VELMORA_DEPS_DIR}/curl-*/lib/libcurl.a)
  # The newest Debian version wins (7.88.1-10+deb12u15 after ...+deb12u5).
  list(SORT _velmora_curl_libs COMPARE NATURAL ORDER DESCENDING)
  foreach(lib IN LISTS _velmora_curl_libs)
    cmake_path(GET lib PARENT_PATH _dir)
    cmake_path(GET _dir PARENT_PATH _prefix)
    if(EXISTS ${_prefix}/include/curl/curl.h)
      set(_velmora_curl_lib ${lib})
      set(_velmora_curl_prefix ${_prefix})
      break()
    endif()
  endforeach()
endif()

if(_velmora_curl_lib)
  file(STRINGS ${_velmora_curl_prefix}/debian-version _velmora_curl_version LIMIT_COUNT 1)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION ${_velmora_curl_lib}
    INTERFACE_INCLUDE_DIRECTORIES ${_velmora_curl_prefix}/include
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
  message(STATUS "libcurl: static ${_velmora_curl_version} from ${_velmora_curl_prefix}")
else()
  find_package(CURL REQUIRED)
  if(VELMORA_SYSTEM_CURL)
    set(_velmora_curl_why "VELMORA_SYSTEM_CURL=ON")
  else()
    set(_velmora_curl_why "no static build in ${VELMORA_DEPS_DIR}")
  endif()
  message(STATUS "libcurl: system ${CURL_VERSION_STRING} (${CURL_LIBRARIES}), ${_velmora_curl_why}")
endif()

# Build texts compiled into every program: the commit id and the build time.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE VELMORA_BUILD_COMMIT_SHA
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR NOT VELMORA_BUILD_COMMIT_SHA MATCHES "^[0-9a-f]+$")
  set(VELMORA_BUILD_COMMIT_SHA "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP VELMORA_COMPILED_ON "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/velmora/buildinfo.h @ONLY)

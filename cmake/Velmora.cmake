# Helpers shared by every package folder.
#
#   velmora_package(<target> [SPEED] [DEPS <targets...>] [TEST_DEPS <targets...>])
#     A library from every *.cpp in the current folder except *_test.cpp and
#     main.cpp. SPEED compiles it for speed (-O2) where the build otherwise
#     favours size (VELMORA_OPTIMIZE_SIZE): for the few hot paths only. Every *_test.cpp becomes part of one GoogleTest executable
#     <target>_test, labelled "unit".
#     A package of the agent (a folder under hostwarden/) may name, of the
#     agent's own packages, only hostwarden_model and hostwarden_conf, and no
#     other program's library: siblings meet through the model's interfaces
#     and its Factory. Anything else stops the configuration. The composition
#     root (hostwarden/superfactory) is the one package that links them all.
#
#   velmora_program(<target> OUTPUT <file name> SOURCES <files...> DEPS <targets...>)
#     A deliverable program, written to ${VELMORA_BIN_DIR}. hostwarden/main
#     may name hostwarden_superfactory and no other package of the agent.
#
#   velmora_gtest(<target> LABEL <label> SOURCES <files...> DEPS <targets...>)
#     A GoogleTest executable outside a package (tests/e2e).
#
#   velmora_write_layering()
#     Called once after every folder was added: writes what each of the calls
#     above declared (folder, files, dependencies) to
#     ${CMAKE_BINARY_DIR}/layering.json, which scripts/check_layering.py
#     compares with the #include lines of the sources (test "LayeringCheck").

set(VELMORA_BIN_DIR ${CMAKE_BINARY_DIR}/bin CACHE INTERNAL "")
set_property(GLOBAL PROPERTY VELMORA_LAYERING "")

# A JSON list of texts.
function(_velmora_json_list out)
  set(_items "")
  foreach(i IN LISTS ARGN)
    list(APPEND _items "\"${i}\"")
  endforeach()
  list(JOIN _items ", " _joined)
  set(${out} "[${_joined}]" PARENT_SCOPE)
endfunction()

# Records one target for the layering check.
function(_velmora_record_layering name kind)
  cmake_parse_arguments(R "" "" "FILES;DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH _dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  _velmora_json_list(_files ${R_FILES})
  _velmora_json_list(_deps ${R_DEPS})
  _velmora_json_list(_test_deps ${R_TEST_DEPS})
  set_property(GLOBAL APPEND PROPERTY VELMORA_LAYERING
    "{\"name\": \"${name}\", \"kind\": \"${kind}\", \"dir\": \"${_dir}\", \"files\": ${_files}, \"deps\": ${_deps}, \"test_deps\": ${_test_deps}}")
endfunction()

function(velmora_write_layering)
  get_property(_entries GLOBAL PROPERTY VELMORA_LAYERING)
  list(JOIN _entries ",\n  " _joined)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layering.json CONTENT "[\n  ${_joined}\n]\n")
endfunction()

function(_velmora_test_defs target)
  target_compile_definitions(${target} PRIVATE
    VELMORA_BIN_DIR="${VELMORA_BIN_DIR}"
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELMORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

function(velmora_gtest target)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;PACKAGE" "SOURCES;DEPS" ${ARGN})
  if(NOT T_PACKAGE)
    _velmora_record_layering(${target} test FILES ${T_SOURCES} DEPS ${T_DEPS})
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  _velmora_test_defs(${target})
  # A parametrised test is named by its name generator ("Suite.Test/hostwarden"),
  # never by the printed parameter, so names stay the same from run to run.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# Stops the configuration when an agent package names a sibling package or
# another program's library among `deps`.
function(_velmora_check_agent_deps target deps)
  file(RELATIVE_PATH _dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT _dir MATCHES "^hostwarden/" OR _dir STREQUAL "hostwarden/superfactory")
    return()
  endif()
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^(hostwarden|tovrel|sonar_version_probe|veilcrypt|cfgblend)_"
       AND NOT dep MATCHES "^hostwarden_(model|conf)$")
      message(FATAL_ERROR
        "${_dir} (${target}) may not depend on ${dep}: an agent package depends only on "
        "hostwarden_model, hostwarden_conf, keelkit and keelschema, and reaches its "
        "siblings through the interfaces of hostwarden/model and the Factory; only "
        "hostwarden/superfactory links the agent's packages together.")
    endif()
  endforeach()
endfunction()

function(velmora_package target)
  cmake_parse_arguments(P "SPEED" "" "DEPS;TEST_DEPS" ${ARGN})
  _velmora_check_agent_deps(${target} "${P_DEPS};${P_TEST_DEPS}")
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src "")
  set(_tests "")
  foreach(f IN LISTS _all)
    get_filename_component(_name ${f} NAME)
    if(_name MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(NOT _name STREQUAL "main.cpp")
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(_src)
    add_library(${target} STATIC ${_src})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${P_DEPS} Threads::Threads)
    if(P_SPEED AND VELMORA_SIZE_BUILD)
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O2>)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
  if(_tests AND VELMORA_BUILD_TESTS)
    velmora_gtest(${target}_test LABEL unit PACKAGE ${target} SOURCES ${_tests}
                  DEPS ${target} ${P_TEST_DEPS})
  endif()
  _velmora_record_layering(${target} package DEPS ${P_DEPS} TEST_DEPS ${P_TEST_DEPS})
endfunction()

function(velmora_program target)
  cmake_parse_arguments(P "" "OUTPUT" "SOURCES;DEPS" ${ARGN})
  # The agent's program reaches its packages through the composition root alone.
  file(RELATIVE_PATH _dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(_dir STREQUAL "hostwarden/main")
    foreach(dep IN LISTS P_DEPS)
      if(dep MATCHES "^hostwarden_" AND NOT dep STREQUAL "hostwarden_superfactory")
        message(FATAL_ERROR "hostwarden/main links only hostwarden_superfactory of the agent's "
                            "packages, not ${dep}")
      endif()
    endforeach()
  endif()
  _velmora_record_layering(${target} program FILES ${P_SOURCES} DEPS ${P_DEPS})
  add_executable(${target} ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_DEPS} Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${P_OUTPUT}
    RUNTIME_OUTPUT_DIRECTORY ${VELMORA_BIN_DIR})
endfunction()

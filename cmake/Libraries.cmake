# vornix_library(NAME <target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [UNITY])
#   A static library from <folder>/src/*.cpp with <folder>/include as its public headers.
#   UNITY: its sources are compiled a few at a time as one translation unit, so that the headers
#   they share (the toolkit's, the sound servers', the standard library's) are read once per batch
#   rather than once per source; it needs names in anonymous namespaces that differ from file to
#   file. A source with compile options of its own (the AVX2 kernels) is compiled alone.
function(vornix_library)
  cmake_parse_arguments(ARG "UNITY" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.S)
  add_library(${ARG_NAME} STATIC ${sources})
  if(ARG_UNITY)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON)
  endif()
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vornix_test_precompiled_headers()
#   GoogleTest's and GoogleMock's headers, compiled once into vornix_test_pch, whose precompiled
#   form every test program then includes first: they are the largest part of what a test source
#   includes, and most test programs have a single source, so a header of their own would be
#   compiled as often as the tests. GCC takes it only where the macros it saw are defined alike
#   (-Winvalid-pch, fatal with VORNIX_WERROR, says where they are not); see vornix_use_test_pch.
function(vornix_test_precompiled_headers)
  set(source ${CMAKE_BINARY_DIR}/generated/test_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Holds the test programs' precompiled headers.\n")
  add_library(vornix_test_pch OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(vornix_test_pch PRIVATE GTest::gtest GTest::gmock)
  vornix_use_test_pch(vornix_test_pch)
  target_precompile_headers(vornix_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# vornix_use_test_pch(<target>)
#   The target's sources include the test programs' precompiled headers first, if they are made,
#   and see the macros they were made with: the project's source folder, and _REENTRANT, which
#   the sound servers' and the toolkit's compile flags define for some test programs and not for
#   others (it changes nothing in a GNU C library that already defines _GNU_SOURCE).
function(vornix_use_test_pch target)
  target_compile_definitions(${target} PRIVATE VORNIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               _REENTRANT)
  if(TARGET vornix_test_pch AND NOT target STREQUAL "vornix_test_pch")
    target_precompile_headers(${target} REUSE_FROM vornix_test_pch)
  endif()
endfunction()

# vornix_tests(NAME <target> DEPS <targets...> [SOURCES <files...>] [LABELS <labels...>] [SERIAL]
#              [SOUND_SERVER])
#   One GoogleTest executable from <folder>/tests/*.cpp (or the given sources), registered with CTest.
#   SERIAL: its tests keep time with a real clock (a sound server, a real-time simulated device), so
#   CTest runs each of them alone, with nothing else of the suite competing for the cores.
#   SOUND_SERVER (implies SERIAL): its tests keep time on a real sound server, whose audio a
#   virtual machine's host may stall for tens of milliseconds; they also carry the label
#   "sound_server", the only tests that scripts/test.sh tries a second time.
function(vornix_tests)
  if(NOT VORNIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL;SOUND_SERVER" "NAME" "DEPS;SOURCES;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  vornix_use_test_pch(${ARG_NAME})
  set(serial FALSE)
  if(ARG_SERIAL OR ARG_SOUND_SERVER)
    set(serial TRUE)
  endif()
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(vornix_concurrency_tests ${ARG_NAME})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${ARG_NAME}_TESTS
                       PROPERTIES LABELS "${ARG_LABELS}" RUN_SERIAL ${serial})
  if(ARG_SOUND_SERVER)
    # Discovery passes its properties on as one flat list, which splits a list of labels; the
    # full list is set on the discovered tests once CTest has read them.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_labels.cmake)
    file(WRITE ${labels_file} "if(${ARG_NAME}_TESTS)\n"
         "  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES LABELS \"${ARG_LABELS};sound_server\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# vornix_test_programs(PREFIX <prefix> DEPS <targets...> LABEL <label> [CONCURRENCY <stems...>]
#                      [REALTIME <stems...>] [SOUND_SERVER <stems...>])
#   One test program <prefix>_<stem> per <folder>/tests/<stem>_test.cpp, each linked with
#   <folder>/tests/support/*.cpp, so that one module's tests build and fail on their own; the
#   support is compiled once, into the object library <prefix>_test_helpers, which other test
#   programs may link too. Programs
#   named in CONCURRENCY carry the label "concurrency" instead (they also run under
#   ThreadSanitizer in CI); one label each, since multi-valued labels do not survive discovery.
#   Programs named in REALTIME keep time with a real clock and run serially; those named in
#   SOUND_SERVER keep time on a real sound server (see vornix_tests).
function(vornix_test_programs)
  cmake_parse_arguments(ARG "" "PREFIX;LABEL" "DEPS;CONCURRENCY;REALTIME;SOUND_SERVER" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(helpers)
  if(support AND VORNIX_BUILD_TESTS)
    set(helpers ${ARG_PREFIX}_test_helpers)
    # Built only for the test programs that link it (the thread-sanitizer build makes a few).
    add_library(${helpers} OBJECT EXCLUDE_FROM_ALL ${support})
    target_include_directories(${helpers} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                  ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${helpers} PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
    vornix_use_test_pch(${helpers})
  endif()
  foreach(test_source ${tests})
    get_filename_component(stem ${test_source} NAME_WE)
    set(label ${ARG_LABEL})
    if(stem IN_LIST ARG_CONCURRENCY)
      set(label concurrency)
    endif()
    set(serial)
    if(stem IN_LIST ARG_REALTIME)
      set(serial SERIAL)
    endif()
    if(stem IN_LIST ARG_SOUND_SERVER)
      set(serial SOUND_SERVER)
    endif()
    vornix_tests(NAME ${ARG_PREFIX}_${stem} DEPS ${ARG_DEPS} ${helpers} SOURCES ${test_source}
                 LABELS ${label} ${serial})
  endforeach()
endfunction()

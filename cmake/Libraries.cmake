# vornix_library(NAME <target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   A static library from <folder>/src/*.cpp with <folder>/include as its public headers.
function(vornix_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.S)
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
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
  target_compile_definitions(${ARG_NAME} PRIVATE VORNIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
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
#   <folder>/tests/support/*.cpp, so that one module's tests build and fail on their own. Programs
#   named in CONCURRENCY carry the label "concurrency" instead (they also run under
#   ThreadSanitizer in CI); one label each, since multi-valued labels do not survive discovery.
#   Programs named in REALTIME keep time with a real clock and run serially; those named in
#   SOUND_SERVER keep time on a real sound server (see vornix_tests).
function(vornix_test_programs)
  cmake_parse_arguments(ARG "" "PREFIX;LABEL" "DEPS;CONCURRENCY;REALTIME;SOUND_SERVER" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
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
    vornix_tests(NAME ${ARG_PREFIX}_${stem} DEPS ${ARG_DEPS} SOURCES ${test_source} ${support}
                 LABELS ${label} ${serial})
  endforeach()
endfunction()

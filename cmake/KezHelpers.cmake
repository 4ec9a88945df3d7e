# Helpers shared by every module folder.
#
#   kez_add_module(NAME [LIBKEZ] SOURCES ... [LIBS ...] [INCLUDES ...])
#     A static library; LIBKEZ makes it part of libkez.so.
#   kez_add_test(NAME [TESTDATA] [REALTIME] SOURCES ... [LIBS ...] [LABELS unit|interop|gui]
#                [ARGS ...] [XVFB [SCREEN WxHxD] [ENV VAR=VALUE ...]] [FIXED_PORTS LOCK])
#     A GoogleTest executable in bin/ registered with CTest (label unit by default).
#     FIXED_PORTS: what it starts listens on fixed ports (LOCK names them). Where the machine
#     gives network namespaces (KEZ_TEST_NETNS) it runs in one of its own
#     (tests/support/kez_netns_run.sh), beside others listening on the same ports; elsewhere
#     it holds RESOURCE_LOCK LOCK, so such tests run one at a time.
#     REALTIME: it mostly waits on clocks (audio, media, calls); XVFB tests count as such too.
#     Under scripts/test.sh's resource spec those run beside the CPU-bound tests, each kind
#     with its own number of slots (kez_assign_test_resources).
#     A test with RUN_SERIAL gets the label serial: scripts/test.sh runs those one at a time
#     after all the others.
#     XVFB: it runs on an X server of its own (tests/support/kez_xvfb_run.sh; screen
#     1280x1024x24 unless SCREEN says otherwise) with Mesa's software GL; ENV adds variables.
#     TESTDATA: it reads the standard test vectors (kez_testdata.h), and stops at once
#     naming the path when they are missing.
#   kez_add_fuzz(NAME SOURCES ... [LIBS ...] CORPUS dir)
#     A libFuzzer target in the fuzz preset; elsewhere a replay of its corpus run as a unit test.
#   kez_add_bench(NAME SOURCES ... [LIBS ...])
#     A Google Benchmark executable in bin/ (never run as a test). One with a reference
#     reports speed_ratio through kez_speed_ratio.h.
#   kez_add_tool(NAME SOURCES ... [LIBS ...])
#     A command-line tool in bin/.

set_property(GLOBAL PROPERTY KEZ_LIBKEZ_MODULES "")
if(KEZ_FUZZ)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
endif()
set(KEZ_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# AUTO: tried at each configure, since a build folder may move to a machine or container that
# forbids them.
set(KEZ_TEST_NETNS AUTO CACHE STRING
  "Run tests on fixed ports in network namespaces of their own: AUTO, ON or OFF")
set_property(CACHE KEZ_TEST_NETNS PROPERTY STRINGS AUTO ON OFF)
if(KEZ_TEST_NETNS STREQUAL "AUTO")
  execute_process(COMMAND ${KEZ_SOURCE_ROOT}/tests/support/kez_netns_run.sh true
    RESULT_VARIABLE netns_rc OUTPUT_QUIET ERROR_QUIET)
  if(netns_rc EQUAL 0)
    set(KEZ_TEST_NETNS_ON TRUE)
  else()
    set(KEZ_TEST_NETNS_ON FALSE)
    message(STATUS "No network namespaces here: tests on fixed ports run one at a time")
  endif()
elseif(KEZ_TEST_NETNS)
  set(KEZ_TEST_NETNS_ON TRUE)
else()
  set(KEZ_TEST_NETNS_ON FALSE)
endif()

function(kez_add_module name)
  cmake_parse_arguments(A "LIBKEZ" "" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  target_compile_definitions(${name} PRIVATE KEZ_COMPILATION ${A_DEFINES})
  if(A_LIBKEZ)
    set_property(GLOBAL APPEND PROPERTY KEZ_LIBKEZ_MODULES ${name})
  endif()
endfunction()

function(kez_add_test name)
  cmake_parse_arguments(A "TESTDATA;XVFB;REALTIME" "SCREEN;FIXED_PORTS"
    "SOURCES;LIBS;LABELS;ARGS;ENV" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${KEZ_SOURCE_ROOT}/tests/support)
  if(A_TESTDATA)
    target_sources(${name} PRIVATE ${KEZ_SOURCE_ROOT}/tests/support/kez_testdata.cpp)
    target_compile_definitions(${name} PRIVATE KEZ_TESTDATA_DEFAULT="${KEZ_TESTDATA_DIR}")
    set_property(GLOBAL APPEND PROPERTY KEZ_TESTDATA_TESTS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(asan_options detect_leaks=1:abort_on_error=0)
  set(command $<TARGET_FILE:${name}> ${A_ARGS})
  if(A_XVFB)
    # Mesa's frames have no frame pointers: the slow unwinder lets suppressions see them
    # (its depth is bounded in kez_assign_test_resources).
    string(APPEND asan_options :fast_unwind_on_malloc=0)
    set_property(GLOBAL APPEND PROPERTY KEZ_XVFB_TESTS ${name})
    if(NOT A_SCREEN)
      set(A_SCREEN 1280x1024x24)
    endif()
    set(command ${KEZ_SOURCE_ROOT}/tests/support/kez_xvfb_run.sh ${A_SCREEN} ${command})
  endif()
  if(A_FIXED_PORTS AND KEZ_TEST_NETNS_ON)
    # The X server, the bus and the servers the test starts are all inside.
    set(command ${KEZ_SOURCE_ROOT}/tests/support/kez_netns_run.sh ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  if(A_FIXED_PORTS AND NOT KEZ_TEST_NETNS_ON)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${A_FIXED_PORTS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600
    ENVIRONMENT "KEZ_SOURCE_DIR=${KEZ_SOURCE_ROOT};KEZ_TESTDATA_DIR=${KEZ_TESTDATA_DIR};KEZ_BIN_DIR=${CMAKE_BINARY_DIR}/bin;GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/gst-plugins;GST_PLUGIN_SYSTEM_PATH_1_0=${KEZ_GST_SYSTEM_PLUGINS};GST_REGISTRY_1_0=${CMAKE_BINARY_DIR}/gst-registry-tests.bin;ASAN_OPTIONS=${asan_options};LSAN_OPTIONS=suppressions=${KEZ_SOURCE_ROOT}/tests/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(A_XVFB)
    # Mesa's LLVM registers the frames of the shaders it compiles under libgcc's unwinder lock
    # and allocates there; the slow unwinder takes that lock again and the process hangs.
    # Tests on the slow unwinder paint with softpipe, which compiles nothing.
    set(fast_unwind FALSE)
    foreach(entry IN LISTS A_ENV)
      if(entry MATCHES "^ASAN_OPTIONS=" AND NOT entry MATCHES "fast_unwind_on_malloc=0")
        set(fast_unwind TRUE)
      endif()
    endforeach()
    if(NOT fast_unwind AND NOT "${A_ENV}" MATCHES "GALLIUM_DRIVER=")
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT GALLIUM_DRIVER=softpipe)
    endif()
  endif()
  if(A_ENV)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${A_ENV})
  endif()
  if(A_REALTIME OR A_XVFB)
    kez_mark_realtime(${name})
  endif()
  kez_defer_test_resources()
endfunction()

# Tests (of any kind of add_test) that mostly wait on clocks rather than compute.
function(kez_mark_realtime)
  set_property(GLOBAL APPEND PROPERTY KEZ_REALTIME_TESTS ${ARGN})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/KezTestCosts.cmake)

# Every test takes one slot of a resource: "realtime" for the marked ones, "cpu" for the
# rest. ctest only honours them with --resource-spec-file (scripts/test.sh writes one), so a
# plain ctest -j runs as before. Test properties can only be set in the test's own folder,
# so each folder that registers tests assigns them once its CMakeLists.txt is done.
function(kez_defer_test_resources)
  get_property(deferred DIRECTORY PROPERTY KEZ_TEST_RESOURCES_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY KEZ_TEST_RESOURCES_DEFERRED TRUE)
    cmake_language(DEFER CALL kez_assign_test_resources)
  endif()
endfunction()

function(kez_assign_test_resources)
  get_property(realtime GLOBAL PROPERTY KEZ_REALTIME_TESTS)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    # The slow unwinder (GUI tests, and the GStreamer tests that ask for it) runs at every
    # allocation and its cost grows with the depth it records; GTK's and GStreamer's stacks are
    # 30 frames deep and more, while the frames the suppressions name lie within the first few.
    # Set here, after every ENVIRONMENT the test's folder gave it.
    get_test_property(${t} ENVIRONMENT env)
    if(env MATCHES "fast_unwind_on_malloc=0")
      list(TRANSFORM env REPLACE "^(ASAN_OPTIONS=.*fast_unwind_on_malloc=0.*)$"
        "\\1:malloc_context_size=16")
      set_tests_properties(${t} PROPERTIES ENVIRONMENT "${env}")
    endif()
    foreach(entry IN LISTS KEZ_TEST_COSTS)
      if(entry MATCHES "^${t}=([0-9]+)$")
        set_tests_properties(${t} PROPERTIES COST ${CMAKE_MATCH_1})
      endif()
    endforeach()
    # A test that must run alone gets its own pass after the others (scripts/test.sh): waiting
    # for every running test to drain before each one left the processors idle.
    get_test_property(${t} RUN_SERIAL serial)
    if(serial)
      set_property(TEST ${t} APPEND PROPERTY LABELS serial)
    endif()
    get_test_property(${t} RESOURCE_GROUPS groups)
    if(groups)
      continue()
    elseif(t IN_LIST realtime)
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS realtime:1)
    else()
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS cpu:1)
    endif()
  endforeach()
endfunction()

function(kez_add_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(KEZ_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz.sh runs what this list names, each on a copy of its seed corpus.
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${name}\t${A_CORPUS}\n")
  else()
    target_sources(${name} PRIVATE ${KEZ_SOURCE_ROOT}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${name}-replay COMMAND ${name} ${A_CORPUS})
    # A registry of its own: without our plug-in path, the tests' registry would be scanned
    # and written again by the next test that has it.
    set_tests_properties(${name}-replay PROPERTIES LABELS unit TIMEOUT 600
      ENVIRONMENT "GST_PLUGIN_SYSTEM_PATH_1_0=${KEZ_GST_SYSTEM_PLUGINS};GST_REGISTRY_1_0=${CMAKE_BINARY_DIR}/gst-registry-fuzz.bin;LSAN_OPTIONS=suppressions=${KEZ_SOURCE_ROOT}/tests/lsan.supp:print_suppressions=0")
    kez_defer_test_resources()
  endif()
endfunction()

function(kez_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KEZ_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${KEZ_SOURCE_ROOT}/bench/common)
  set_property(GLOBAL APPEND PROPERTY KEZ_BENCHMARKS ${name})
endfunction()

function(kez_add_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# Every test program that reads the standard test vectors, run without them.
function(kez_add_testdata_check)
  get_property(programs GLOBAL PROPERTY KEZ_TESTDATA_TESTS)
  if(NOT programs)
    return()
  endif()
  set(files "")
  foreach(t IN LISTS programs)
    list(APPEND files $<TARGET_FILE:${t}>)
  endforeach()
  add_test(NAME missing_testdata_test
    COMMAND ${Python3_EXECUTABLE} ${KEZ_SOURCE_ROOT}/tests/support/test_missing_testdata.py
            ${KEZ_TESTDATA_DIR} ${files})
  set_tests_properties(missing_testdata_test PROPERTIES LABELS unit TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${KEZ_SOURCE_ROOT}/tests/lsan.supp:print_suppressions=0")
endfunction()

# libkez.so from every module marked LIBKEZ; only KEZ_API symbols leave it.
function(kez_assemble_libraries)
  kez_add_testdata_check()
  kez_defer_test_resources()
  # scripts/bench.sh runs what this list names.
  get_property(benchmarks GLOBAL PROPERTY KEZ_BENCHMARKS)
  string(REPLACE ";" "\n" benchmarks "${benchmarks}")
  file(WRITE ${CMAKE_BINARY_DIR}/benchmarks.txt "${benchmarks}\n")
  get_property(modules GLOBAL PROPERTY KEZ_LIBKEZ_MODULES)
  if(NOT modules)
    return()
  endif()
  # The modules' own objects make up the library; linking the archives too brings their
  # external dependencies without pulling any member twice.
  set(objects "")
  foreach(m IN LISTS modules)
    list(APPEND objects $<TARGET_OBJECTS:${m}>)
  endforeach()
  add_library(kez SHARED ${KEZ_SOURCE_ROOT}/cmake/empty.c ${objects})
  target_link_libraries(kez PRIVATE ${modules})
  if(NOT KEZ_FUZZ)
    # clang leaves the sanitizer runtime to the executable, so only gcc builds check this.
    target_link_options(kez PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(kez PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 4)
endfunction()

set(KEZ_TESTDATA_DIR ${KEZ_SOURCE_ROOT}/../shared/testdata CACHE PATH "Standard test vectors")

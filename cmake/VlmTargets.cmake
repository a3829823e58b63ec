# Helpers that turn the directory layout into targets.

# vlm_add_layer(<name> DIRS <dir>... DEPS <target>...)
# One static library from the *.cpp and *.c files directly in each DIR.
# A layer with no sources yet is an INTERFACE library so dependents link.
function(vlm_add_layer name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# All layers, for programs and tests that may reach any of them.
set(VLM_ALL_LAYERS vlm_viewclient vlm_viewserver vlm_promote vlm_viewdump vlm_viewdb vlm_view vlm_vob vlm_cm vlm_ct vlm_rpc vlm_base)

# The headers every test program parses: the test framework's, which is most
# of a test file's compile time, and the standard headers the tests use most
# that it does not bring in itself. gmock is left out: few tests use it, and
# it would make the header every test loads half as large again.
set(VLM_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <chrono> <thread>)

# vlm_add_test_pch()
# Defines vlm_test_pch, the target that compiles the tests' precompiled header
# once; vlm_add_gtests reuses it in every test program. It takes the tests'
# options and definitions from the libraries it links (the layers add include
# directories only, which do not matter to it): a header compiled with other
# options is not used, and -Winvalid-pch makes that an error. Does nothing
# unless VLM_PCH is on.
function(vlm_add_test_pch)
  if(NOT VLM_PCH)
    return()
  endif()
  set(src ${CMAKE_CURRENT_BINARY_DIR}/vlm_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Compiled only to build the tests' precompiled header.\n")
  add_library(vlm_test_pch OBJECT ${src})
  target_link_libraries(vlm_test_pch PRIVATE vlm_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(vlm_test_pch PRIVATE ${VLM_TEST_PCH_HEADERS})
  vlm_test_ccache(vlm_test_pch)
endfunction()

# vlm_test_ccache(<target>)
# ccache caches a compile that uses a precompiled header only when told to
# overlook the header's macros and time macros.
function(vlm_test_ccache target)
  if(VLM_PCH AND CCACHE_PROGRAM)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
                 ${CMAKE_COMMAND} -E env --unset=CCACHE_BASEDIR
                 CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
endfunction()

# vlm_add_gtests(<dir-name> [DIR <source-dir>] [ONLY] [LIBS <lib>...]
#                [DEPENDS <target>...] [DEFS <NAME=value>...] [ENV <VAR=value>...])
# One test executable per *_test.cpp file in DIR (default: the current source
# directory), named test_<dir-name>_<stem>; every test case is a CTest test.
# The tests link every layer unless ONLY is given, when they link LIBS alone.
function(vlm_add_gtests dirname)
  cmake_parse_arguments(A "ONLY" "DIR" "LIBS;ENV;DEPENDS;DEFS" ${ARGN})
  set(layers ${VLM_ALL_LAYERS})
  if(A_ONLY)
    set(layers)
  endif()
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(exe test_${dirname}_${stem})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE vlm_testsupport ${A_LIBS} ${layers}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    if(A_DEPENDS)
      add_dependencies(${exe} ${A_DEPENDS})
    endif()
    if(A_DEFS)
      target_compile_definitions(${exe} PRIVATE ${A_DEFS})
    endif()
    if(VLM_PCH)
      target_precompile_headers(${exe} REUSE_FROM vlm_test_pch)
      vlm_test_ccache(${exe})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ENVIRONMENT "${A_ENV}")
  endforeach()
endfunction()

# Helpers that turn the directory layout into targets.

# vlm_read_layer_table()
# Reads the layer table of docs/architecture.md (the table the test Layers.*
# reads too) into VLM_LAYERS (the layer names, in table order) and, for each
# layer L, VLM_LAYER_<L>_FOLDERS, VLM_LAYER_<L>_MAY (the layers named under
# "may include"), VLM_LAYER_<L>_ALONE (those of them marked "(alone)": their
# own headers without the layers below them) and VLM_LAYER_<L>_HEADERS
# (single headers named there), all in the caller's scope;
# VLM_LAYER_OF_<folder> names a folder's layer.
macro(vlm_read_layer_table)
  file(STRINGS ${CMAKE_SOURCE_DIR}/docs/architecture.md _lt_lines)
  set(VLM_LAYERS)
  set(_lt_state section)
  foreach(_lt_line IN LISTS _lt_lines)
    if(_lt_line MATCHES "^## ")
      if(_lt_state STREQUAL "rows")
        break()
      endif()
      set(_lt_state section)
      if(_lt_line STREQUAL "## Layers")
        set(_lt_state header)
      endif()
    elseif(_lt_state STREQUAL "header" AND _lt_line MATCHES "^\\| layer \\| folders \\| may include \\|")
      set(_lt_state rows)
    elseif(_lt_state STREQUAL "rows" AND NOT _lt_line MATCHES "^\\|---")
      if(NOT _lt_line MATCHES "^\\|")
        break()
      endif()
      string(REPLACE "|" ";" _lt_cells "${_lt_line}")
      list(GET _lt_cells 1 _lt_name_cell)
      list(GET _lt_cells 2 _lt_folder_cell)
      list(GET _lt_cells 3 _lt_may_cell)
      string(REGEX MATCH "`[^`]+`" _lt_name "${_lt_name_cell}")
      string(REPLACE "`" "" _lt_name "${_lt_name}")
      string(REGEX MATCHALL "`[^`]+`" _lt_folders "${_lt_folder_cell}")
      string(REPLACE "`" "" _lt_folders "${_lt_folders}")
      string(REGEX MATCHALL "`[^`]+`( \\(alone\\))?" _lt_may "${_lt_may_cell}")
      list(APPEND VLM_LAYERS ${_lt_name})
      set(VLM_LAYER_${_lt_name}_FOLDERS ${_lt_folders})
      set(VLM_LAYER_${_lt_name}_MAY)
      set(VLM_LAYER_${_lt_name}_ALONE)
      set(VLM_LAYER_${_lt_name}_HEADERS)
      foreach(_lt_m IN LISTS _lt_may)
        string(REGEX REPLACE "^`([^`]+)`.*" "\\1" _lt_n "${_lt_m}")
        if(_lt_n MATCHES "/")
          list(APPEND VLM_LAYER_${_lt_name}_HEADERS ${_lt_n})
        elseif(_lt_m MATCHES "\\(alone\\)$")
          list(APPEND VLM_LAYER_${_lt_name}_ALONE ${_lt_n})
        else()
          list(APPEND VLM_LAYER_${_lt_name}_MAY ${_lt_n})
        endif()
      endforeach()
      foreach(_lt_f IN LISTS _lt_folders)
        set(VLM_LAYER_OF_${_lt_f} ${_lt_name})
      endforeach()
    endif()
  endforeach()
  list(LENGTH VLM_LAYERS _lt_count)
  if(_lt_count LESS 2)
    message(FATAL_ERROR "The layer table of docs/architecture.md was not found")
  endif()
endmacro()

# vlm_layer_includes(<layer> <out-var>)
# The include directories a source of the layer compiles with: a tree of
# links to the headers of each layer it may reach (itself, the layers its row
# names and theirs, down the table, but only the named layer of a name marked
# "(alone)") and to the single headers those rows name. Nothing else of the
# source tree is on its path, so an include up the table fails to compile.
# The trees are made here, anew at each configure.
function(vlm_layer_includes layer out)
  set(seen ${layer})
  set(expanded ${layer})
  set(todo ${layer})
  while(todo)
    list(POP_BACK todo cur)
    foreach(n IN LISTS VLM_LAYER_${cur}_MAY VLM_LAYER_${cur}_ALONE)
      if(NOT DEFINED VLM_LAYER_${n}_FOLDERS)
        message(FATAL_ERROR "Layer ${cur} may include ${n}, which the layer table does not define")
      endif()
      if(NOT n IN_LIST seen)
        list(APPEND seen ${n})
      endif()
    endforeach()
    foreach(n IN LISTS VLM_LAYER_${cur}_MAY)
      if(NOT n IN_LIST expanded)
        list(APPEND expanded ${n})
        list(APPEND todo ${n})
      endif()
    endforeach()
  endwhile()
  set(dirs)
  foreach(l IN LISTS seen)
    set(tree ${CMAKE_BINARY_DIR}/layers/${l})
    get_property(made GLOBAL PROPERTY VLM_LAYER_TREE_${l})
    if(NOT made)
      file(REMOVE_RECURSE ${tree} ${tree}+)
      foreach(f IN LISTS VLM_LAYER_${l}_FOLDERS)
        file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${f}/*.h)
        foreach(h IN LISTS headers)
          get_filename_component(d ${tree}/${h} DIRECTORY)
          file(MAKE_DIRECTORY ${d})
          file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${h} ${tree}/${h} SYMBOLIC)
        endforeach()
      endforeach()
      foreach(h IN LISTS VLM_LAYER_${l}_HEADERS)
        get_filename_component(d ${tree}+/${h} DIRECTORY)
        file(MAKE_DIRECTORY ${d})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${h} ${tree}+/${h} SYMBOLIC)
      endforeach()
      set_property(GLOBAL PROPERTY VLM_LAYER_TREE_${l} ON)
    endif()
    list(APPEND dirs ${tree})
    if(VLM_LAYER_${l}_HEADERS)
      list(APPEND dirs ${tree}+)
    endif()
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# vlm_add_layer(<name> DIRS <dir>... DEPS <target>...)
# One static library from the *.cpp and *.c files directly in each DIR.
# A layer with no sources yet is an INTERFACE library so dependents link.
# Each DIR's sources see only the headers their row of the layer table lets
# them include (vlm_layer_includes); programs and tests that link the library
# see the whole tree.
function(vlm_add_layer name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    if(s)
      if(NOT DEFINED VLM_LAYER_OF_${d})
        message(FATAL_ERROR "${d} is in no row of the layer table of docs/architecture.md")
      endif()
      vlm_layer_includes(${VLM_LAYER_OF_${d}} dirs)
      set_property(SOURCE ${s} APPEND PROPERTY INCLUDE_DIRECTORIES ${dirs})
      # Paths in assertion texts and debug information as from the source tree.
      foreach(dir IN LISTS dirs)
        set_property(SOURCE ${s} APPEND PROPERTY COMPILE_OPTIONS -ffile-prefix-map=${dir}/=)
      endforeach()
    endif()
    list(APPEND srcs ${s})
  endforeach()
  # The whole tree for a target that is no layer (the property is evaluated
  # on the target that compiles).
  set(whole $<$<NOT:$<BOOL:$<TARGET_PROPERTY:VLM_LAYER>>>:${CMAKE_SOURCE_DIR}>)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set_target_properties(${name} PROPERTIES VLM_LAYER ON)
    target_include_directories(${name} INTERFACE ${whole})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${whole})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# All layers, for programs and tests that may reach any of them.
set(VLM_ALL_LAYERS vlm_viewclient vlm_viewserver vlm_promote vlm_viewdump vlm_viewdb vlm_view vlm_vob vlm_cm vlm_ct vlm_base vlm_rpc vlm_ks)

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
  target_link_libraries(vlm_test_pch PRIVATE vlm_testsupport GTest::gtest GTest::gmock)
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
#                [DEPENDS <target>...] [DEFS <NAME=value>...] [ENV <VAR=value>...]
#                [NO_UNITY] [COST <seconds>] [PARTS <part>...])
# One test executable, test_<dir-name>, of all the *_test.cpp files in DIR
# (default: the current source directory). CTest runs it whole, as one
# process named after it: a sanitized start and exit costs more than most
# tests, and a program run directly is then run as CTest runs it. A program
# too long to run whole beside the others on two cores names PARTS, each
# "<label> <cost> <suite>...": one process per part runs those whole suites
# (test_<dir-name>.<label>), one more all the other suites
# (test_<dir-name>.rest, COST its cost); `ctest -C Whole -L whole` runs such
# a program whole. COST is the CPU seconds the process takes, so that a
# first run (no CTest cost data yet) starts the longest ones first. With
# VLM_TEST_PER_CASE every test case is a CTest test of its own instead.
# The tests link every layer unless
# ONLY is given, when they link LIBS alone. The files of one directory share
# a program: a class or inline function of one of them outside an anonymous
# namespace must not have the name of another's (Layers.* checks the
# objects). With VLM_UNITY_TESTS the files are compiled in batches of
# VLM_UNITY_BATCH, each batch as one source, unless NO_UNITY is given.
function(vlm_add_gtests dirname)
  cmake_parse_arguments(A "ONLY;NO_UNITY" "DIR;COST" "LIBS;ENV;DEPENDS;DEFS;PARTS" ${ARGN})
  set(layers ${VLM_ALL_LAYERS})
  if(A_ONLY)
    set(layers)
  endif()
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  set(exe test_${dirname})
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE vlm_testmain vlm_testsupport ${A_LIBS} ${layers}
                        GTest::gtest GTest::gmock)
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
  if(VLM_UNITY_TESTS AND NOT A_NO_UNITY)
    # A batch's files share one translation unit: their file-static and
    # anonymous-namespace names must differ too, and a macro a file defines
    # is #undef'd at its end. The files are included by the batch's source,
    # so a fixture in an anonymous namespace is no header's (no warning).
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VLM_UNITY_BATCH})
    target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
  endif()
  # The limits only catch a hang: a test on a busy machine may take many
  # times its quiet time, and no test depends on finishing within one.
  if(VLM_TEST_PER_CASE)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600
                         PROPERTIES TIMEOUT 1800 ENVIRONMENT "${A_ENV}")
    return()
  endif()
  if(NOT A_PARTS)
    vlm_add_test_process(${exe} "${exe}" "" "${A_COST}" "${A_ENV}")
    return()
  endif()
  # Whole only when asked: ctest -C Whole -L whole.
  vlm_add_test_process(${exe} "${exe}" "" "${A_COST}" "${A_ENV}" Whole)
  set_tests_properties(${exe} PROPERTIES LABELS whole)
  set(taken)
  foreach(part IN LISTS A_PARTS)
    separate_arguments(words UNIX_COMMAND "${part}")
    list(POP_FRONT words label cost)
    if(NOT words)
      message(FATAL_ERROR "${exe}: part '${part}' names no suite (<label> <cost> <suite>...)")
    endif()
    set(filter)
    foreach(suite IN LISTS words)
      if("${suite}.*" IN_LIST taken)
        message(FATAL_ERROR "${exe}: suite ${suite} is in two parts")
      endif()
      list(APPEND filter "${suite}.*")
      list(APPEND taken "${suite}.*")
    endforeach()
    list(JOIN filter ":" filter)
    vlm_add_test_process(${exe} "${exe}.${label}" "--gtest_filter=${filter}" "${cost}" "${A_ENV}")
  endforeach()
  # Every suite no part names, those added later included.
  list(JOIN taken ":" taken)
  vlm_add_test_process(${exe} "${exe}.rest" "--gtest_filter=-${taken}" "${A_COST}" "${A_ENV}")
endfunction()

# vlm_add_test_process(<exe> <name> <filter-option> <cost> <env> [<configuration>])
# One CTest test that runs <exe> in its build directory with the option
# given (none: every test), the environment given (and only in the CTest
# configuration named, if one is), and a limit that only
# catches a hang: an hour, many times a whole program's time on a busy
# machine. A failure's output ends with the framework's list of the failed
# test cases (or, where the process died, with the case it was in). A test
# that skips itself for want of a process of its own (state its module
# keeps once per process) fails the run: it would pass without running.
function(vlm_add_test_process exe name filter cost env)
  set(only)
  if(ARGC GREATER 5)
    set(only CONFIGURATIONS ${ARGV5})
  endif()
  add_test(NAME ${name} COMMAND ${exe} ${filter} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${only})
  set_tests_properties(${name} PROPERTIES TIMEOUT 3600 ENVIRONMENT "${env}"
                       FAIL_REGULAR_EXPRESSION "needs a fresh process")
  if(cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endfunction()

# Warnings, sanitizers, the compiler cache and the helpers every folder uses to declare its libraries
# and tests.

# Warnings for the project's own targets (never exported to consumers).
add_library(zorv_warnings INTERFACE)
target_compile_options(zorv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough
  # GCC's local-only shadowing check has no clang counterpart of the same reach.
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  # GCC warns when a template instance uses a type from an anonymous namespace opened outside the
  # main file, which in a unit of several sources (see zorv_combine_sources) is every source's own.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>
  # g++ 12 takes a coroutine frame's sized delete for a mismatch once the coroutine is inlined into a
  # long enough caller.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  $<$<BOOL:${ZORV_WERROR}>:-Werror>)

# AddressSanitizer applies to every target of a sanitizer build, GoogleTest's main included; the
# undefined-behaviour checks to the libraries (see zorv_library), since in the tests' own code they
# cost a third of the compile time and check nothing of the library.
if(ZORV_SANITIZE)
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(ZORV_UNDEFINED_SANITIZER -fsanitize=undefined -fno-sanitize-recover=undefined)
  # As a position-independent executable, a sanitized test binary carries five million relative
  # relocations (the checks' static records), which the loader applies at every start: seconds per
  # test process. A fixed-address executable has none of them.
  add_link_options(-no-pie)
endif()
# Kept as a target so that a folder may still name it; the options above already apply.
add_library(zorv_sanitizers INTERFACE)

# lld links the large test binaries several times faster than the default linker.
find_program(ZORV_LLD ld.lld)
if(ZORV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Clang stamps a precompiled header with the time it was built, which a compiler cache cannot
# reproduce; without the stamp a cached header is as good as a fresh one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Xclang -fno-pch-timestamp)
endif()

# ccache, set up so that two clones of one commit share their results: paths under the clone are
# hashed relative to it (by the launcher script, debug information included), and precompiled
# headers are cacheable (built and used through `-include`, which is how CMake passes them).
find_program(ZORV_CCACHE ccache)
if(ZORV_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/ccache-launcher.sh ${PROJECT_SOURCE_DIR})
  set(CMAKE_C_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/ccache-launcher.sh ${PROJECT_SOURCE_DIR})
  add_compile_options("-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.")
endif()

# Definitions every unit that includes the library's headers must share (consumers included).
set(ZORV_PUBLIC_DEFINITIONS SPDLOG_FMT_EXTERNAL BOOST_ASIO_NO_DEPRECATED)
add_compile_definitions(${ZORV_PUBLIC_DEFINITIONS})

# zorv_library(NAME SOURCES ... DEPS ...): a static library rooted at the repository and at platform/.
# Every such library is installed and exported as zorv_retrieval::NAME.
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(zorv_retrieval::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_definitions(${name} INTERFACE ${ZORV_PUBLIC_DEFINITIONS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE $<BUILD_INTERFACE:zorv_warnings>)
  target_compile_options(${name} PRIVATE ${ZORV_UNDEFINED_SANITIZER})
  set_property(GLOBAL APPEND PROPERTY ZORV_INSTALLED_LIBRARIES ${name})
endfunction()

# Test sources are compiled unoptimised in every build: they only drive the library, which keeps its
# build's optimisation, and optimising them took about half of an optimised build's compile time.
# The shared test main is compiled the same way, since its precompiled header must match.
set(ZORV_TEST_COMPILE_OPTIONS -O0)

# zorv_test(NAME SOURCES ... DEPS ...): one GoogleTest binary over the test sources of one library,
# sharing the precompiled test header. Folders may add sources to it later; zorv_add_tests() then
# registers it with CTest.
function(zorv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zorv_test_main zorv_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZORV_TEST_COMPILE_OPTIONS})
  if(NOT ZORV_SANITIZE)
    target_precompile_headers(${name} REUSE_FROM zorv_test_main)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZORV_TEST_TARGETS ${name})
endfunction()

# zorv_platform_test(SOURCES ... DEPS ...): adds the tests of a platform library to the one test
# binary of the platform folder (zorv_platform_test), so that small libraries' tests share units.
function(zorv_platform_test)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  target_sources(zorv_platform_test PRIVATE ${ARG_SOURCES})
  target_link_libraries(zorv_platform_test PRIVATE ${ARG_DEPS})
endfunction()

# Sources per compiled unit. Most of a source's compile time goes to the headers and the template
# instances it shares with its neighbours: eight of them together compile in about the time of three
# alone.
# -DZORV_BATCH_SIZE=1 compiles each source alone.
if(NOT DEFINED ZORV_BATCH_SIZE)
  set(ZORV_BATCH_SIZE 16)
endif()

# Replaces the sources of the project's libraries, test binaries and the targets listed in
# ZORV_COMBINED_TARGETS by units that include a batch of them each. The units name the sources relative to the repository, so that two clones write the
# same units and the compiler cache serves one clone's results to the other.
function(zorv_combine_sources)
  get_property(libraries GLOBAL PROPERTY ZORV_INSTALLED_LIBRARIES)
  get_property(tests GLOBAL PROPERTY ZORV_TEST_TARGETS)
  get_property(others GLOBAL PROPERTY ZORV_COMBINED_TARGETS)
  if(ZORV_BATCH_SIZE LESS_EQUAL 1)
    return()
  endif()
  foreach(target IN LISTS libraries tests others)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(kept "")
    set(combined "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE)
      if(source MATCHES "\\.cpp$")
        cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
        list(APPEND combined "#include \"${relative}\"\n")
      else()
        list(APPEND kept "${source}")
      endif()
    endforeach()
    list(LENGTH combined total)
    set(index 0)
    foreach(start RANGE 0 ${total} ${ZORV_BATCH_SIZE})
      if(start EQUAL total)
        break()
      endif()
      list(SUBLIST combined ${start} ${ZORV_BATCH_SIZE} batch)
      string(JOIN "" content ${batch})
      set(unit "${CMAKE_BINARY_DIR}/combined/${target}_${index}.cpp")
      file(CONFIGURE OUTPUT "${unit}" CONTENT "${content}" @ONLY)
      list(APPEND kept "${unit}")
      math(EXPR index "${index} + 1")
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

# Registers each test binary with CTest as one test process per unit of sixteen sources, each
# running its share of the cases (GoogleTest's sharding). Not one process per case: a sanitized
# process takes about half a second to start, which per case came to ten times the time of the
# cases themselves; not one per binary either, which left the largest running alone at the end.
function(zorv_add_tests)
  get_property(targets GLOBAL PROPERTY ZORV_TEST_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    set(sources_per_process 16)
    math(EXPR shards "(${count} + ${sources_per_process} - 1) / ${sources_per_process}")
    if(shards LESS_EQUAL 1)
      add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
      continue()
    endif()
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${target}_${index} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${target}_${index} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endforeach()
  endforeach()
endfunction()

# Warnings, sanitizers and the helpers every folder uses to declare its libraries and tests.
add_library(zorv_warnings INTERFACE)
target_compile_options(zorv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${ZORV_WERROR}>:-Werror>)

add_library(zorv_sanitizers INTERFACE)
if(ZORV_SANITIZE)
  target_compile_options(zorv_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(zorv_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

find_program(ZORV_CCACHE ccache)
if(ZORV_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZORV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ZORV_CCACHE})
endif()

# zorv_library(NAME SOURCES ... DEPS ...): a static library rooted at the repository and at platform/.
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} zorv_sanitizers PRIVATE zorv_warnings)
endfunction()

# zorv_test(NAME SOURCES ... DEPS ...): one GoogleTest binary over the test sources of one library,
# sharing the precompiled test header.
function(zorv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zorv_test_main zorv_warnings)
  target_precompile_headers(${name} REUSE_FROM zorv_test_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# Every outside library comes from Debian's archive (see ./dev deps).

# What the libraries themselves need; the installed package config finds the same list.
macro(zorv_find_dependency)
  find_package(${ARGN} REQUIRED)
endmacro()
include(zorv_retrievalDependencies)

# valijson is header-only and used inside the library only: JSON Schema validation over nlohmann-json.
find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)

if(ZORV_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  # Test servers only.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(ZORV_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# The name the folders link libpg_query by.
set_target_properties(zorv_retrieval::pg_query PROPERTIES IMPORTED_GLOBAL TRUE)
add_library(zorv_pg_query ALIAS zorv_retrieval::pg_query)

# Every outside library comes from Debian's archive (see ./dev deps).
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

# valijson is header-only: JSON Schema validation over nlohmann-json.
find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)

find_library(PG_QUERY_LIBRARY NAMES pg_query REQUIRED)
add_library(zorv_pg_query INTERFACE)
target_link_libraries(zorv_pg_query INTERFACE ${PG_QUERY_LIBRARY})

if(ZORV_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  # Test servers only.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(ZORV_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# spdlog and fmt from Debian are built against the shared fmt library.
add_compile_definitions(SPDLOG_FMT_EXTERNAL BOOST_ASIO_NO_DEPRECATED)

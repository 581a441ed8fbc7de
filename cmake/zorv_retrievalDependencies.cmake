# The outside libraries the zorv_retrieval libraries link, shared by the build and by the installed
# package's config file. The includer defines zorv_find_dependency (find_package ... REQUIRED in the
# build, find_dependency in the config file).
zorv_find_dependency(Boost 1.81 CONFIG)
zorv_find_dependency(nlohmann_json 3.11 CONFIG)
zorv_find_dependency(fmt CONFIG)
zorv_find_dependency(spdlog CONFIG)
zorv_find_dependency(OpenSSL)
zorv_find_dependency(SQLite3)
zorv_find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::PCRE2)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
endif()
# Unicode normalisation and character classes for PII masking.
if(NOT TARGET PkgConfig::UTF8PROC)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
endif()

# libpg_query ships a static library and no CMake or pkg-config file.
if(NOT TARGET zorv_retrieval::pg_query)
  find_library(ZORV_PG_QUERY_LIBRARY NAMES pg_query REQUIRED)
  add_library(zorv_retrieval::pg_query UNKNOWN IMPORTED)
  set_target_properties(zorv_retrieval::pg_query PROPERTIES IMPORTED_LOCATION "${ZORV_PG_QUERY_LIBRARY}")
endif()

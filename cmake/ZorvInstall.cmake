# `cmake --install`: the API headers under zorv_retrieval/ and platform/ (by pattern, so new folders
# come along; test doubles in `testing/` folders and `*_testing.hpp` hooks stay out), every library
# declared with zorv_library, and a package config for
#   find_package(zorv_retrieval CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE zorv_retrieval::zorv_retrieval)
include(CMakePackageConfigHelpers)

set(ZORV_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorv_retrieval)

set(ZORV_HEADER_PATTERNS FILES_MATCHING PATTERN "*.hpp" PATTERN "testing" EXCLUDE PATTERN "*_testing.hpp" EXCLUDE)
install(DIRECTORY zorv_retrieval/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorv_retrieval
        ${ZORV_HEADER_PATTERNS})
install(DIRECTORY platform/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${ZORV_HEADER_PATTERNS})

get_property(ZORV_INSTALLED_LIBRARIES GLOBAL PROPERTY ZORV_INSTALLED_LIBRARIES)
install(TARGETS ${ZORV_INSTALLED_LIBRARIES} EXPORT zorv_retrievalTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT zorv_retrievalTargets NAMESPACE zorv_retrieval:: DESTINATION ${ZORV_CONFIG_DIR})

configure_package_config_file(cmake/zorv_retrievalConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zorv_retrievalConfig.cmake
                              INSTALL_DESTINATION ${ZORV_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zorv_retrievalConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zorv_retrievalConfig.cmake
              ${PROJECT_BINARY_DIR}/zorv_retrievalConfigVersion.cmake
              cmake/zorv_retrievalDependencies.cmake
        DESTINATION ${ZORV_CONFIG_DIR})

if(ZORV_BUILD_TESTS)
  # Installs into a scratch prefix and fails when a test double's header ships or an API header
  # is missing.
  add_test(NAME install_ships_only_the_api
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-check
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstalledHeaders.cmake)
endif()

# `cmake --install`: every header under zorv_retrieval/ and platform/ (by pattern, so new folders
# come along), every library declared with zorv_library, and a package config for
#   find_package(zorv_retrieval CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE zorv_retrieval::zorv_retrieval)
include(CMakePackageConfigHelpers)

set(ZORV_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorv_retrieval)

install(DIRECTORY zorv_retrieval/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorv_retrieval
        FILES_MATCHING PATTERN "*.hpp")
install(DIRECTORY platform/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp")

get_property(ZORV_INSTALLED_LIBRARIES GLOBAL PROPERTY ZORV_INSTALLED_LIBRARIES)
install(TARGETS ${ZORV_INSTALLED_LIBRARIES} EXPORT zorv_retrievalTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

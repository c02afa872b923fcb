# Installs the libraries, the public headers, the host program and a CMake package, so that
# a service writer's project can find_package(vendral) and link vendral::vendral.
include(CMakePackageConfigHelpers)

set(VENDRAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vendral)
set(VENDRAL_PLATFORM_INCLUDE ${CMAKE_INSTALL_INCLUDEDIR}/vendral/platform)

install(TARGETS tarvicrt morvel lantra dravsh vendral
        EXPORT vendralTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_INCLUDEDIR}/vendral
                             ${VENDRAL_PLATFORM_INCLUDE})
install(TARGETS dravsh_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vendralTools LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/vendralApp/ezchannelRPC/ezchannelRPC.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vendral)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
        DESTINATION ${VENDRAL_PLATFORM_INCLUDE})

install(EXPORT vendralTargets NAMESPACE vendral:: DESTINATION ${VENDRAL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vendralConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/vendralConfig.cmake
                              INSTALL_DESTINATION ${VENDRAL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vendralConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vendralConfig.cmake ${CMAKE_BINARY_DIR}/vendralConfigVersion.cmake
        DESTINATION ${VENDRAL_CMAKE_DIR})

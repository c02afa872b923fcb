# Installs the libraries, the public headers, the host program, its tools, the command-line
# client, the unit file, the man pages and a CMake package, so that a service writer's project
# can find_package(vendral) and link vendral::vendral. Components: "runtime" (what a host
# runs), "examples" (the example plug-in) and "development" (headers, link names, the CMake
# package); cmake/package.cmake makes a Debian package of each.
include(CMakePackageConfigHelpers)

set(VENDRAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vendral)
# The one include root: pv/service.h, ezchannelRPC.h and morvel/pvData.h all lie under it.
set(VENDRAL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vendral)

# Every shared library carries a versioned soname.
set(VENDRAL_SHARED_LIBRARIES tarvicrt morvel lantra dravsh vendral vendralmetrics)
foreach(lib ${VENDRAL_SHARED_LIBRARIES})
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION}
                                          SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

# Installed into the system's own folders (the packages), the programs find the libraries
# there: a run path would only override the system's search. Any other prefix keeps it.
set(VENDRAL_INSTALLED_TARGETS ${VENDRAL_SHARED_LIBRARIES} dravsh_host vendralTools vendralExamples)
foreach(target vendral_client)
  if(TARGET ${target})
    list(APPEND VENDRAL_INSTALLED_TARGETS ${target})
  endif()
endforeach()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set_target_properties(${VENDRAL_INSTALLED_TARGETS} PROPERTIES INSTALL_RPATH "")
endif()

# The platform libraries and libvendral: linked by plug-ins, so exported. The host loads
# libvendral.so by that name, so its link name belongs to the runtime; the others' link names
# are only for building.
install(TARGETS tarvicrt morvel lantra dravsh
        EXPORT vendralTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${VENDRAL_INCLUDE_DIR})
install(TARGETS vendral
        EXPORT vendralTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime
        INCLUDES DESTINATION ${VENDRAL_INCLUDE_DIR})
install(TARGETS vendralmetrics LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
        NAMELINK_SKIP)
install(TARGETS dravsh_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# A plug-in in the library folder names itself, as every shared object there must.
set_property(TARGET vendralTools APPEND PROPERTY LINK_OPTIONS "-Wl,-soname,libvendralTools.so")
install(TARGETS vendralTools LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
# The example services ("sum", "echo"), in the library folder too, so that a host script's
# `load libvendralExamples.so` finds them by that bare name.
set_property(TARGET vendralExamples APPEND PROPERTY LINK_OPTIONS
             "-Wl,-soname,libvendralExamples.so")
install(TARGETS vendralExamples LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT examples)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pv DESTINATION ${VENDRAL_INCLUDE_DIR}
        COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/vendralApp/ezchannelRPC/ezchannelRPC.h
        DESTINATION ${VENDRAL_INCLUDE_DIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/ DESTINATION ${VENDRAL_INCLUDE_DIR}
        COMPONENT development)

install(EXPORT vendralTargets NAMESPACE vendral:: DESTINATION ${VENDRAL_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vendralConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/vendralConfig.cmake
                              INSTALL_DESTINATION ${VENDRAL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vendralConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vendralConfig.cmake ${CMAKE_BINARY_DIR}/vendralConfigVersion.cmake
        DESTINATION ${VENDRAL_CMAKE_DIR} COMPONENT development)

# The unit file, one instance per host script. When the host's own build configures it (and
# installs it), that is the one; otherwise the file beside the other packaging files.
set(VENDRAL_UNIT_FILE ${PROJECT_SOURCE_DIR}/packaging/systemd/vendral-host@.service)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VENDRAL_UNIT_DIR /lib/systemd/system)
else()
  set(VENDRAL_UNIT_DIR lib/systemd/system)
endif()
if(NOT DEFINED VENDRAL_HOST_UNIT AND EXISTS ${VENDRAL_UNIT_FILE})
  install(FILES ${VENDRAL_UNIT_FILE} DESTINATION ${VENDRAL_UNIT_DIR} COMPONENT runtime)
endif()

# Man pages, compressed as Debian keeps them; gzip -n leaves out name and time, so that
# builds are reproducible.
file(GLOB VENDRAL_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
set(VENDRAL_MAN_GZ)
foreach(page ${VENDRAL_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  # A page without its program stays out.
  if(name STREQUAL "vendral.1" AND NOT TARGET vendral_client)
    continue()
  endif()
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9n -c ${page} > ${gz}
                     DEPENDS ${page} VERBATIM)
  list(APPEND VENDRAL_MAN_GZ ${gz})
endforeach()
add_custom_target(vendral_man ALL DEPENDS ${VENDRAL_MAN_GZ})
install(FILES ${VENDRAL_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

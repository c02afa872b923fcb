# Debian packages through CPack (cpack -G DEB in the build folder): `vendral`, the "runtime"
# component, `vendral-examples`, the "examples" component, and `vendral-dev`, the
# "development" component (and `python3-vendral` when the module is built). Their dependencies are
# computed from the binaries by dpkg-shlibdeps; `vendral` also declares its libraries' shlibs
# and the ldconfig trigger.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vendral)
set(CPACK_PACKAGE_VENDOR "vendral")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vendral maintainers <vendral@example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://example.org/vendral")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime examples development)
set(VENDRAL_DEB_PACKAGES vendral vendral-examples vendral-dev)
if(TARGET _vendral)
  list(APPEND CPACK_COMPONENTS_ALL python)
  list(APPEND VENDRAL_DEB_PACKAGES python3-vendral)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vendral)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ldconfig runs through the trigger; the scripts tell a running systemd about the unit file.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "control-system host with RPC services by channel name\n\
vendral is a library that a long-running control-system host loads: it hosts\n\
remote-procedure-call services by channel name and serves them to clients.\n\
.\n\
This package holds the libraries, the dravsh host program with its tools\n\
plug-in, the vendral command-line client, the systemd unit that runs one host\n\
per script, and the manual pages.")

set(CPACK_DEBIAN_EXAMPLES_PACKAGE_NAME vendral-examples)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SECTION net)
# As for the Python module, dpkg-shlibdeps cannot resolve the plug-in's links to the libraries
# of `vendral`: the dependencies are written out.
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SHLIBDEPS OFF)
# A shared object in the library folder: ldconfig runs through the trigger. cpack adds
# ldconfig calls to its scripts as well (lintian warns of those; scripts of our own that do
# nothing would draw a warning too). Nothing links a plug-in: no shlibs.
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_DEPENDS
    "vendral (= ${PROJECT_VERSION}), libc6, libstdc++6, libgcc-s1")
set(CPACK_COMPONENT_EXAMPLES_DESCRIPTION
    "control-system host with RPC services by channel name - example services\n\
vendral is a library that a long-running control-system host loads: it hosts\n\
remote-procedure-call services by channel name and serves them to clients.\n\
.\n\
This package holds the example plug-in libvendralExamples.so with the services\n\
\"sum\" and \"echo\", which a host script loads by that name, as the\n\
system-service demonstration and the dravsh manual page's examples do.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME vendral-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "vendral (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "control-system host with RPC services by channel name - development files\n\
vendral is a library that a long-running control-system host loads: it hosts\n\
remote-procedure-call services by channel name and serves them to clients.\n\
.\n\
This package holds the headers under one include folder and the CMake package,\n\
so that find_package(vendral) finds the libraries for services, plug-ins and\n\
client programs.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vendral)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# dpkg-shlibdeps sees one package's files at a time, so it cannot resolve the module's links to
# the libraries of `vendral`: the module's dependencies are written out instead.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
if(TARGET _vendral)
  get_target_property(VENDRAL_PYTHON_VERSION _vendral VENDRAL_PYTHON_VERSION)
  math(EXPR VENDRAL_PYTHON_NEXT "${VENDRAL_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "vendral (= ${PROJECT_VERSION}), python3 (>= ${VENDRAL_PYTHON_VERSION}), \
python3 (<< 3.${VENDRAL_PYTHON_NEXT}), python3-numpy, libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "control-system host with RPC services by channel name - Python module\n\
vendral is a library that a long-running control-system host loads: it hosts\n\
remote-procedure-call services by channel name and serves them to clients.\n\
.\n\
This package holds the Python 3 module vendral: call services, publish Python\n\
functions as services and serve them, with numpy arrays and asyncio forms.")

# Each package carries its copyright and change log, as Debian requires.
foreach(package ${VENDRAL_DEB_PACKAGES})
  if(package STREQUAL "vendral")
    set(component runtime)
  elseif(package STREQUAL "vendral-examples")
    set(component examples)
  elseif(package STREQUAL "vendral-dev")
    set(component development)
  else()
    set(component python)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
                 ${CMAKE_BINARY_DIR}/packaging/${package}/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz
                     COMMAND gzip -9n -f -k ${CMAKE_BINARY_DIR}/packaging/${package}/changelog
                     DEPENDS ${CMAKE_BINARY_DIR}/packaging/${package}/changelog VERBATIM)
  list(APPEND VENDRAL_CHANGELOGS ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(vendral_changelogs ALL DEPENDS ${VENDRAL_CHANGELOGS})

include(CPack)

# Debian packages with CPack, one a component: libvantrel0 (lib), libvantrel-dev (dev),
# vantrel-tools (tools) and vantrel-demo (demo). Scripts/build-packages.sh configures a shared
# tree with this and a static tree whose dev component joins libvantrel-dev, then runs cpack.
include(GNUInstallDirs)

set(VANTREL_PACKAGE_STATIC_BUILD "" CACHE PATH
    "A build tree of the static library (same prefix) whose dev component goes into libvantrel-dev")
set(VANTREL_PACKAGE_MAINTAINER "The Vantrel authors <vantrel@example.org>"
    CACHE STRING "The packages' Maintainer field")
set(VANTREL_PACKAGE_RELEASE 1 CACHE STRING "The Debian revision of the packages")

set(_vantrel_debian_version ${PROJECT_VERSION}-${VANTREL_PACKAGE_RELEASE})
set(_vantrel_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_vantrel_packages lib libvantrel0 dev libvantrel-dev demo vantrel-demo)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_vantrel_packaging}/changelog.in ${_vantrel_packaging}/VantrelDemo.1)

# The tool's manual page, from its --help, compressed as Debian policy asks.
if(TARGET vantrel_tool)
  find_program(HELP2MAN help2man REQUIRED)
  set(_vantrel_man ${CMAKE_CURRENT_BINARY_DIR}/vantrel.1)
  add_custom_command(OUTPUT ${_vantrel_man}.gz
    COMMAND ${HELP2MAN} --no-info --section=1 "--source=Vantrel ${PROJECT_VERSION}"
            "--name=Modbus serial-line client, server and monitor"
            --include=${_vantrel_packaging}/vantrel.h2m --output=${_vantrel_man} $<TARGET_FILE:vantrel_tool>
    COMMAND gzip -9nf ${_vantrel_man}
    DEPENDS vantrel_tool ${_vantrel_packaging}/vantrel.h2m
    VERBATIM)
  add_custom_target(vantrel_man ALL DEPENDS ${_vantrel_man}.gz)
  install(FILES ${_vantrel_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  list(APPEND _vantrel_packages tools vantrel-tools)
endif()

# The demo's manual page, written by hand: the window has no --help.
execute_process(COMMAND gzip -9nc ${_vantrel_packaging}/VantrelDemo.1
  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/VantrelDemo.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VantrelDemo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)

# Every package carries the licence as its copyright file and a changelog.
string(TIMESTAMP _vantrel_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_vantrel_packaging}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian
  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
while(_vantrel_packages)
  list(POP_FRONT _vantrel_packages _component _package)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
          RENAME copyright COMPONENT ${_component})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
  list(APPEND CPACK_COMPONENTS_ALL ${_component})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "The Vantrel authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTREL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libvantrel.so.0 in this tree; the component dependencies name its package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR}/Source)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libvantrel0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# Only the library package has a shared object to list.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${_vantrel_packaging}/libvantrel0/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION "Modbus serial-line communication library
Vantrel talks Modbus RTU and ASCII over serial lines: a connection owns one
port and a worker thread (client, server or monitor mode); clients queue
requests and report their outcomes as events, servers answer remote queries
through events.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvantrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
# The static library and vantrel.pc ask for libserialport.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libserialport-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Modbus serial-line communication library (development files)
Vantrel talks Modbus RTU and ASCII over serial lines: a connection owns one
port and a worker thread (client, server or monitor mode); clients queue
requests and report their outcomes as events, servers answer remote queries
through events.
.
This package holds the headers, the static library, the CMake package
(find_package(Vantrel)) and the pkg-config file (vantrel.pc).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vantrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Modbus serial-line client, server and monitor tool
The vantrel command puts the Vantrel engine on the command line: read and
write the items of a Modbus RTU or ASCII server from a script, play one or
more servers from an item map, or watch a line passively and pair every
reply with its request.")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME vantrel-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_DEMO_DEPENDS lib)
set(CPACK_COMPONENT_DEMO_DESCRIPTION "Modbus serial-line demo window (Qt)
Vantrel VCL Demo drives one Modbus connection, client and server from a
window: client commands, the local server's item map, a time-stamped log
of every transaction and frame, and the connection options (client,
server or monitor mode, RTU or ASCII).")

# The static tree adds its dev component (libvantrel.a and its CMake targets) to libvantrel-dev.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
if(VANTREL_PACKAGE_STATIC_BUILD)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${VANTREL_PACKAGE_STATIC_BUILD};${PROJECT_NAME};STATIC;/")
  set(CPACK_COMPONENTS_STATIC dev)
endif()

include(CPack)

# Included by Source/CMakeLists.txt. Programs include the headers as <vantrel/Vantrel.h>: only
# the folder above include/vantrel is on their path, so a header with a generic name
# (ModbusClient.h, SystemServices.h) cannot stand in for one of theirs.
# include/vantrel/compat, also on the path, holds forwarders only: Vantrel.h, so that
# #include "Vantrel.h" keeps working, and the port/ headers, which include each other as
# "port/...", a path from the folder above theirs.
set(VANTREL_COMPAT_DIR ${CMAKE_CURRENT_BINARY_DIR}/compat)
file(GLOB _vantrel_port_headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/port/*.h)
foreach(_header Vantrel.h ${_vantrel_port_headers})
  file(CONFIGURE OUTPUT ${VANTREL_COMPAT_DIR}/${_header}
       CONTENT "// Forwards to the namespaced path, <vantrel/${_header}>.\n#include <vantrel/${_header}>\n")
endforeach()
# In the build tree, <vantrel/...> reaches the sources through a link.
set(VANTREL_BUILD_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${VANTREL_BUILD_INCLUDE_DIR})
file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${VANTREL_BUILD_INCLUDE_DIR}/vantrel SYMBOLIC)
unset(_vantrel_port_headers)
unset(_header)

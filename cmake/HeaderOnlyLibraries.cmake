# {fmt} and CLI11 for a cross build, header-only from the build machine's headers (Debian's
# libfmt-dev and libcli11-dev), where the target has no package of its own. Only their own
# folders reach the include path, through links in the build tree, so that no other header of
# the build machine can reach the target's compiler.
set(VANTREL_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Where a cross build takes the header-only {fmt} (fmt/) and CLI11 (CLI/) from")
set(_vantrel_header_only ${CMAKE_CURRENT_BINARY_DIR}/header-only)

# TARGET from FOLDER of VANTREL_HOST_INCLUDE_DIR, which must hold HEADER; the rest of the
# arguments are compile definitions its users need.
function(vantrel_header_only_library TARGET FOLDER HEADER)
  if(TARGET ${TARGET})
    return()
  endif()
  if(NOT EXISTS ${VANTREL_HOST_INCLUDE_DIR}/${FOLDER}/${HEADER})
    message(FATAL_ERROR "${TARGET}: no ${VANTREL_HOST_INCLUDE_DIR}/${FOLDER}/${HEADER} for a header-only build "
                        "(Scripts/install-deps.sh windows installs it; VANTREL_HOST_INCLUDE_DIR names another place)")
  endif()
  file(MAKE_DIRECTORY ${_vantrel_header_only})
  file(CREATE_LINK ${VANTREL_HOST_INCLUDE_DIR}/${FOLDER} ${_vantrel_header_only}/${FOLDER} SYMBOLIC)
  # An imported target's headers are system headers: their warnings are not ours.
  add_library(${TARGET} INTERFACE IMPORTED)
  target_include_directories(${TARGET} INTERFACE ${_vantrel_header_only})
  target_compile_definitions(${TARGET} INTERFACE ${ARGN})
  message(STATUS "${TARGET}: header-only, from ${VANTREL_HOST_INCLUDE_DIR}/${FOLDER}")
endfunction()

vantrel_header_only_library(fmt::fmt fmt format.h FMT_HEADER_ONLY)
vantrel_header_only_library(CLI11::CLI11 CLI CLI.hpp)

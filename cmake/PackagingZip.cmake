# The Windows zip with CPack: `cpack` in a cross build tree makes vantrel-VERSION-win64.zip,
# whose one folder holds bin/vantrel.exe (when the tool is built), the static library, its
# headers, CMake package and pkg-config file under include/ and lib/, and the licence.
# Programs are linked statically (cmake/mingw-w64-x86_64.cmake): the zip needs no DLL beside it.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "The Vantrel authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vantrel-${PROJECT_VERSION}-win64)
# The debugging sections are most of the program's size.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)

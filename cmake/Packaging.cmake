# The Debian package (scripts/package.sh): cpack -G DEB in a Release build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VENDOR "The Pelmora developers")
# The maintainer is a real address: scripts/package.sh passes it (DEBFULLNAME
# and DEBEMAIL, or the author of the last commit).
set(PELMORA_MAINTAINER "" CACHE STRING "Maintainer of the package: Name <address>")
if(PELMORA_MAINTAINER)
  set(CPACK_PACKAGE_CONTACT "${PELMORA_MAINTAINER}")
else()
  set(CPACK_PACKAGE_CONTACT "The Pelmora developers <pelmora@localhost>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JPEG 2000 to BMP converter and viewer")
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Pelmora turns JPEG 2000 code-streams into uncompressed 24-bit Windows bitmaps.
It has a window with a folder tree, a list of files to convert, a picture panel
and a full-size preview, and a command-line mode that needs no display.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# The desktop entry names the installed program, so the install step must see
# the package's own prefix: the files are staged under DESTDIR with
# CMAKE_INSTALL_PREFIX as it is (scripts/package.sh configures /usr).
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)

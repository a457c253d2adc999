# The manual pages, gzipped as Debian installs them, and for the package the
# Debian copyright file and changelog (scripts/package.sh turns them on).
find_program(GZIP gzip REQUIRED)
set(man_pages pelmora.1 pelmora-gui.1)
set(man_gz)
foreach(page IN LISTS man_pages)
  set(gz ${CMAKE_BINARY_DIR}/doc/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/doc/${page} > ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/${page} VERBATIM)
  list(APPEND man_gz ${gz})
endforeach()

option(PELMORA_DEBIAN_DOCS "Install the Debian copyright file and changelog" OFF)
set(debian_gz)
if(PELMORA_DEBIAN_DOCS)
  # copyright: the machine-readable format around LICENSE's text.
  file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE licence_lines)
  list(GET licence_lines 2 copyright_line)
  string(REGEX REPLACE "^Copyright \\(c\\) " "" copyright_holder "${copyright_line}")
  set(licence_text "")
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" licence "${licence}")
  string(REGEX REPLACE "\n+$" "" licence "${licence}")
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence " ${licence}")
  file(WRITE ${CMAKE_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: pelmora

Files: *
Copyright: ${copyright_holder}
License: Expat
${licence}
")
  # changelog.gz (a native package): one entry for this version, dated by the
  # last commit so that the package builds the same twice.
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_failed ERROR_QUIET)
  if(git_failed OR commit_time STREQUAL "")
    string(TIMESTAMP commit_time "%s" UTC)
  endif()
  execute_process(COMMAND date -u -R -d @${commit_time}
                  OUTPUT_VARIABLE changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/changelog
"pelmora (${PROJECT_VERSION}) unstable; urgency=medium

  * Pelmora ${PROJECT_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${changelog_date}
")
  set(changelog_gz ${CMAKE_BINARY_DIR}/debian/changelog.gz)
  add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${GZIP} -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${changelog_gz}
    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
  list(APPEND debian_gz ${changelog_gz})
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
add_custom_target(pelmora-docs ALL DEPENDS ${man_gz} ${debian_gz})
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What `cmake --install` puts where. On Linux the usual tree under the prefix, in one install
# component per Debian package, each holding the same files as its package: `tapwick`, the server
# (the program, its manual page, the service unit, and the documentation Debian asks for), which a
# plain `cmake --install` installs; and `tapwick-attach`, the host agent (the script, its template
# unit, its manual page and documents), which only `--component tapwick-attach` installs, since a
# server needs no agent. On Windows one flat folder, as a zip of a console program is expected to
# unpack.

if(WIN32)
  install(TARGETS tapwick tapwick-type RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  return()
endif()

include(GNUInstallDirs)
find_program(GZIP gzip REQUIRED)

# Compressed as Debian's policy asks: the best compression, and no name or time stored, so that the
# same file gives the same bytes. Further arguments (EXCLUDE_FROM_ALL) are install()'s.
function(install_gzipped source destination component)
  get_filename_component(name "${source}" NAME)
  set(gzipped "${PROJECT_BINARY_DIR}/packaging/${component}/${name}.gz")
  install(CODE "
    file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/packaging/${component}\")
    execute_process(COMMAND \"${GZIP}\" -9n --stdout \"${source}\" OUTPUT_FILE \"${gzipped}\"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"${gzipped}\")
  " COMPONENT ${component} ${ARGN})
endfunction()

# Each package's documents, also installed by `cmake --install` of its component: the licence in
# Debian's machine-readable copyright format (it takes the place of LICENSE), and the changelog of
# packaging/debian/PACKAGE, whose newest entry must be this version. Further arguments
# (EXCLUDE_FROM_ALL) are install()'s.
function(install_package_documents package)
  file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/debian/${package}/changelog" newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^${package} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/${package}/changelog begins with '${newest}', not with "
                        "an entry for ${package} ${PROJECT_VERSION}")
  endif()

  # LICENSE is a title, the copyright line, then the licence's text. In a copyright file that
  # text is indented by one space, with " ." for an empty line.
  file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" licence)
  set(TAPWICK_COPYRIGHT "")
  set(TAPWICK_LICENSE_TEXT "")
  foreach(line IN LISTS licence)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
      set(TAPWICK_COPYRIGHT "${CMAKE_MATCH_1}")
    elseif(TAPWICK_COPYRIGHT AND (TAPWICK_LICENSE_TEXT OR NOT line STREQUAL ""))
      if(line STREQUAL "")
        set(line ".")
      endif()
      string(APPEND TAPWICK_LICENSE_TEXT "\n ${line}")
    endif()
  endforeach()
  if(NOT TAPWICK_COPYRIGHT OR NOT TAPWICK_LICENSE_TEXT)
    message(FATAL_ERROR "LICENSE has no line 'Copyright (c) ...' followed by the licence's text")
  endif()
  string(SUBSTRING "${TAPWICK_LICENSE_TEXT}" 1 -1 TAPWICK_LICENSE_TEXT)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in"
                 "${PROJECT_BINARY_DIR}/packaging/${package}/copyright" @ONLY)

  set(docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}")
  install(FILES "${PROJECT_BINARY_DIR}/packaging/${package}/copyright" DESTINATION "${docdir}"
          COMPONENT ${package} ${ARGN})
  install_gzipped("${PROJECT_SOURCE_DIR}/packaging/debian/${package}/changelog" "${docdir}" ${package}
                  ${ARGN})
endfunction()

install(TARGETS tapwick tapwick-type RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tapwick)
# Stripping leaves the compilers' version notes, which nothing reads; Debian's own strip removes them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program tapwick tapwick-type)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
" COMPONENT tapwick)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tapwick)
install_package_documents(tapwick)
install_gzipped("${PROJECT_SOURCE_DIR}/packaging/man/tapwick.8" "${CMAKE_INSTALL_MANDIR}/man8" tapwick)
install_gzipped("${PROJECT_SOURCE_DIR}/packaging/man/tapwick-type.1" "${CMAKE_INSTALL_MANDIR}/man1" tapwick)
# Where bash-completion looks for a command's completion when it is first completed.
install(FILES packaging/completion/tapwick-type DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        COMPONENT tapwick)

# The unit names the program and its documentation by their installed paths, and the prefix is
# known only when installing (`cmake --install --prefix`, or /usr when CPack builds the package).
install(CODE "
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(docdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tapwick.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/tapwick.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/tapwick.service\")
" COMPONENT tapwick)

# The host agent. Its template unit names it by its installed path, known only when installing.
install(PROGRAMS src/host_agent/tapwick-attach DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT tapwick-attach EXCLUDE_FROM_ALL)
install_package_documents(tapwick-attach EXCLUDE_FROM_ALL)
install_gzipped("${PROJECT_SOURCE_DIR}/packaging/man/tapwick-attach.8" "${CMAKE_INSTALL_MANDIR}/man8"
                tapwick-attach EXCLUDE_FROM_ALL)
install(CODE "
  set(sbindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tapwick-attach@.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/tapwick-attach@.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/tapwick-attach@.service\")
" COMPONENT tapwick-attach EXCLUDE_FROM_ALL)

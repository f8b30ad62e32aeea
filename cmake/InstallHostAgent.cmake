# The host agent, for the machines that attach the keyboard rather than serve it: its own install
# component, left out of a plain `cmake --install` and of the server's package;
# `cmake --install BUILD --component tapwick-attach` installs it.

if(WIN32)
  return()
endif()

include(GNUInstallDirs)
install(PROGRAMS src/host_agent/tapwick-attach DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT tapwick-attach EXCLUDE_FROM_ALL)
install(FILES packaging/man/tapwick-attach.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT tapwick-attach EXCLUDE_FROM_ALL)

# The template unit names the agent by its installed path, known only when installing.
install(CODE "
  set(sbindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tapwick-attach@.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/tapwick-attach@.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/tapwick-attach@.service\")
" COMPONENT tapwick-attach EXCLUDE_FROM_ALL)

# What `cmake --install` puts where. On Linux the usual tree under the prefix, with the service
# unit; on Windows one flat folder, as a zip of a console program is expected to unpack.

if(WIN32)
  install(TARGETS tapwick RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  return()
endif()

include(GNUInstallDirs)
install(TARGETS tapwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the program and its documentation by their installed paths, and the prefix is
# known only when installing (`cmake --install --prefix`, or /usr when CPack builds the package).
install(CODE "
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(docdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tapwick.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/tapwick.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/tapwick.service\")
")

# What `cpack` makes from an installed build: Debian packages on Linux, a zip on Windows.

set(CPACK_PACKAGE_NAME tapwick)
set(CPACK_PACKAGE_VENDOR "the tapwick authors")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
# One Debian package per install component named in CPACK_COMPONENTS_ALL.
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The unit is written while installing and names the program by its final path, so each package is
# staged with DESTDIR under its real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAPWICK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Package PACKAGE, made of install component PACKAGE: named so, with the maintainer scripts of
# packaging/debian/PACKAGE/ and its lintian overrides (which only the package installs), where
# there are any. The caller sets its description, section and dependencies; its documents are
# installed with install_package_documents().
macro(debian_package package)
  string(TOUPPER "${package}" component)
  list(APPEND CPACK_COMPONENTS_ALL ${package})
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${component}_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA)
  foreach(script IN ITEMS preinst postinst prerm postrm)
    if(EXISTS "${PROJECT_SOURCE_DIR}/packaging/debian/${package}/${script}")
      list(APPEND CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA
           "${PROJECT_SOURCE_DIR}/packaging/debian/${package}/${script}")
    endif()
  endforeach()
  if(EXISTS "${PROJECT_SOURCE_DIR}/packaging/debian/${package}/lintian-overrides")
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/${package}/lintian-overrides"
            DESTINATION share/lintian/overrides RENAME ${package}
            COMPONENT ${package} EXCLUDE_FROM_ALL)
  endif()
endmacro()

debian_package(tapwick)
set(CPACK_DEBIAN_TAPWICK_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TAPWICK_PACKAGE_SHLIBDEPS ON)
# The keymaps and the Compose table it reads at run time; libxkbcommon comes with the libraries.
set(CPACK_DEBIAN_TAPWICK_PACKAGE_DEPENDS "xkb-data, libx11-data")
set(CPACK_DEBIAN_TAPWICK_DESCRIPTION "emulated USB keyboard served over USB/IP
tapwick presents one emulated USB HID keyboard to other machines over the
network: it is a USB/IP device server on TCP port 3240. A host that attaches
it with a USB/IP client (usbip attach) sees a keyboard that types
Left Alt + Grave Accent every five seconds for as long as it stays attached.
With tapwick-type, local users of the group tapwick type text and keys into
that host through the server's control socket.

The package runs it as the sandboxed systemd service tapwick.service, enabled
and started on installation. USB/IP has neither authentication nor
encryption: expose port 3240 only to hosts you trust.")

# The host's side, a package of its own: hosts need no server, servers no agent.
debian_package(tapwick-attach)
set(CPACK_DEBIAN_TAPWICK-ATTACH_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_TAPWICK-ATTACH_PACKAGE_DEPENDS usbip)
set(CPACK_DEBIAN_TAPWICK-ATTACH_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TAPWICK-ATTACH_DESCRIPTION "keeps a tapwick keyboard attached to a Linux host
tapwick-attach runs on a Linux host that uses the emulated USB keyboard of a
tapwick server over USB/IP. It attaches the keyboard with the usbip client
tool, watches that it stays attached, and attaches it again whenever it is
gone: after the server restarts, its machine reboots or the network fails.

The package holds the agent, a shell script, and the sandboxed systemd
template unit tapwick-attach@.service: enable one instance per server, as in
systemctl enable --now tapwick-attach@192.0.2.10. Nothing is started on
installation.")

include(CPack)

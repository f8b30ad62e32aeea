# What `cpack` makes from an installed build: a Debian package on Linux, a zip on Windows.

set(CPACK_PACKAGE_NAME tapwick)
set(CPACK_PACKAGE_VENDOR "the tapwick authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "emulated USB keyboard served over USB/IP")
set(CPACK_PACKAGE_DESCRIPTION
    "tapwick presents one emulated USB HID keyboard to other machines over the network, as a \
USB/IP device server on TCP port 3240. A host that attaches it with a USB/IP client receives \
Left Alt + Grave Accent every five seconds. The package runs it as the systemd service \
tapwick.service.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  # The unit is written while installing and names the program by its final path, so the package
  # is staged with DESTDIR under its real prefix.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the tapwick authors")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)

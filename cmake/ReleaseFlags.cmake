# The flags of the builds that are shipped or installed: every protection Debian's compiler offers
# a program that parses what strangers send (Debian 12's `dpkg-buildflags` with hardening=+all,
# plus the stack-clash and control-flow protection newer releases add), and source paths recorded
# relative to the tree, so that two checkouts in different folders build the same bytes. Debug,
# sanitizer and fuzz builds keep their own flags; the Windows build is linked otherwise.

set(release_flags_default OFF)
if(NOT WIN32 AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(release_flags_default ON)
endif()
option(TAPWICK_RELEASE_FLAGS "Harden the build and record source paths relative to the tree"
       ${release_flags_default})
if(NOT TAPWICK_RELEASE_FLAGS)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(
  -fstack-protector-strong
  -fstack-clash-protection
  -fcf-protection
  # A compiler that fortifies by default would warn about the redefinition.
  -U_FORTIFY_SOURCE
  -D_FORTIFY_SOURCE=2
  -Wformat
  -Werror=format-security
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Functions nothing calls are left out of the program: the kernel maps a program's text 64 KiB
# around each page touched, so unused code between used code is resident too.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--gc-sections)

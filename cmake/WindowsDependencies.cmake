# Dependencies of the Windows cross build. Asio and fmt are header-only and come from the build
# machine's Debian packages; RE2 and GoogleTest are compiled for the target from source
# (scripts/windows-deps unpacks RE2's and installs GoogleTest's).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Only the headers of Asio and fmt are taken from the build machine's /usr/include: putting that
# whole directory on the target's include path would shadow MinGW's own C library headers.
set(TAPWICK_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the Asio and fmt headers are installed")
set(host_headers ${CMAKE_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(header asio.hpp asio fmt)
  if(NOT EXISTS ${TAPWICK_HOST_INCLUDE_DIR}/${header})
    message(FATAL_ERROR "${TAPWICK_HOST_INCLUDE_DIR}/${header} is missing: run scripts/windows-deps")
  endif()
  file(CREATE_LINK ${TAPWICK_HOST_INCLUDE_DIR}/${header} ${host_headers}/${header} SYMBOLIC)
endforeach()

add_library(fmt_header_only INTERFACE)
target_include_directories(fmt_header_only SYSTEM INTERFACE ${host_headers})
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS fmt_header_only)

add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${host_headers})
# Windows 10 is the oldest target; Asio starts Winsock itself when its first socket object is made.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
                                          _WIN32_WINNT=0x0A00)
target_link_libraries(asio INTERFACE Threads::Threads ws2_32 mswsock)

set(TAPWICK_RE2_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/windows-deps/re2
    CACHE PATH "Debian's RE2 source, with its generated tables")
if(NOT EXISTS ${TAPWICK_RE2_SOURCE_DIR}/re2/unicode_groups.cc)
  message(FATAL_ERROR "RE2's source is missing from ${TAPWICK_RE2_SOURCE_DIR}: run scripts/windows-deps")
endif()
set(RE2_BUILD_TESTING OFF CACHE BOOL "" FORCE)
add_subdirectory(${TAPWICK_RE2_SOURCE_DIR} ${CMAKE_BINARY_DIR}/re2 EXCLUDE_FROM_ALL SYSTEM)
add_library(PkgConfig::RE2 ALIAS re2)

if(TAPWICK_BUILD_TESTS)
  set(TAPWICK_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TAPWICK_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()

# The libraries xllhost reads and writes workbook files with, as imported
# targets: quiblon::expat (XML), quiblon::zip (libzip, the ZIP container) and
# quiblon::zlib (deflate). Linux builds take Debian's development packages of
# the target's architecture; MinGW builds take cmake/MingwLibraries.cmake's.
include_guard(GLOBAL)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/MingwLibraries.cmake)
  return()
endif()

# The i386 toolchain points these searches at /usr/lib/i386-linux-gnu.
find_package(EXPAT)
find_package(ZLIB)
find_library(QUIBLON_LIBZIP zip)
find_path(QUIBLON_LIBZIP_INCLUDE zip.h)
if(NOT EXPAT_FOUND OR NOT ZLIB_FOUND OR NOT QUIBLON_LIBZIP OR NOT QUIBLON_LIBZIP_INCLUDE)
  set(arch "")
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
    set(arch ":i386")
  endif()
  message(FATAL_ERROR "Workbook libraries missing: install Debian's libexpat1-dev${arch} "
                      "libzip-dev${arch} zlib1g-dev${arch} (scripts/ensure-packages.sh)")
endif()
message(STATUS "Workbook libraries: ${EXPAT_LIBRARIES} ${QUIBLON_LIBZIP} ${ZLIB_LIBRARIES}")

# Global, like the MinGW ones: every folder that includes this file sees them.
set_target_properties(EXPAT::EXPAT ZLIB::ZLIB PROPERTIES IMPORTED_GLOBAL TRUE)
add_library(quiblon::expat INTERFACE IMPORTED GLOBAL)
target_link_libraries(quiblon::expat INTERFACE EXPAT::EXPAT)
add_library(quiblon::zlib INTERFACE IMPORTED GLOBAL)
target_link_libraries(quiblon::zlib INTERFACE ZLIB::ZLIB)
add_library(quiblon::zip INTERFACE IMPORTED GLOBAL)
target_link_libraries(quiblon::zip INTERFACE ${QUIBLON_LIBZIP} quiblon::zlib)
target_include_directories(quiblon::zip SYSTEM INTERFACE ${QUIBLON_LIBZIP_INCLUDE})

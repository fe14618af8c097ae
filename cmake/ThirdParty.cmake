# The third-party libraries of xllhost, as imported targets: quiblon::expat
# (XML), quiblon::zip (libzip, the ZIP container) and quiblon::zlib (deflate),
# which Linux builds take from Debian's development packages of the target's
# architecture and MinGW builds from cmake/MingwLibraries.cmake; and
# quiblon::boost_math, Debian's header-only Boost.Math; quiblon::pcre2, the
# 16-bit PCRE2 library (regular expressions over UTF-16 texts), likewise.
include_guard(GLOBAL)

# Debian's Boost headers (libboost-math-dev and the libboost-dev headers it
# includes). The MinGW and i386 builds read a copy of the headers Boost.Math
# needs in their own build folder: a search path of /usr/include would hand the
# host's C library headers to those compilers.
set(QUIBLON_BOOST_HEADERS /usr/include)
# The Boost.Math headers the engine includes; the copy holds what they include
# with this build's compiler. A file including another Boost header adds it here.
set(QUIBLON_BOOST_MATH_ENTRY_HEADERS boost/math/distributions.hpp
    boost/math/special_functions.hpp boost/math/tools/roots.hpp boost/math/policies/policy.hpp)

# quiblon_stage_boost_headers(DESTINATION): copies into DESTINATION/boost the
# folders of the Boost headers that the entry headers include when this build's
# compiler reads them (-M: Boost marks some headers as system headers, whose own
# includes -MM would leave out). Whole folders, as a header may include a sibling
# under options of one directory only (lanczos_sse2.hpp with -msse2). Done once
# per Boost version, entry headers, compiler and form of the copy. The compiler
# lists the headers from a folder that shows it the Boost tree alone. Fails with
# the compiler's messages.
function(quiblon_stage_boost_headers destination)
  set(work ${CMAKE_BINARY_DIR}/third_party/boost-scan)
  set(stamp ${destination}/boost.staged)
  file(STRINGS ${QUIBLON_BOOST_HEADERS}/boost/version.hpp version REGEX "^#define BOOST_VERSION ")
  set(listing_flags -std=gnu++20 -M)
  set(wanted "${version} ${QUIBLON_BOOST_MATH_ENTRY_HEADERS} ${CMAKE_CXX_COMPILER} "
             "${CMAKE_CXX_FLAGS} ${listing_flags} whole folders")
  if(EXISTS ${stamp})
    file(READ ${stamp} staged)
    if(staged STREQUAL wanted)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE ${work} ${destination}/boost)
  file(MAKE_DIRECTORY ${work})
  file(CREATE_LINK ${QUIBLON_BOOST_HEADERS}/boost ${work}/boost SYMBOLIC)
  set(probe "")
  foreach(header IN LISTS QUIBLON_BOOST_MATH_ENTRY_HEADERS)
    string(APPEND probe "#include <${header}>\n")
  endforeach()
  file(WRITE ${work}/probe.cpp "${probe}")
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${listing_flags} -I${work}
                          -MF ${work}/probe.d ${work}/probe.cpp
                  ERROR_VARIABLE errors RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Listing the Boost.Math headers failed:\n${errors}")
  endif()
  file(READ ${work}/probe.d listing)
  string(REGEX MATCHALL "[^ \t\r\n\\\\]+" paths "${listing}")
  set(folders "")
  foreach(path IN LISTS paths)
    if(path MATCHES "^${work}/boost/")
      file(REAL_PATH ${path} real)
      get_filename_component(folder ${real} DIRECTORY)
      list(APPEND folders ${folder})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(count 0)
  foreach(folder IN LISTS folders)
    file(GLOB headers LIST_DIRECTORIES false ${folder}/*)
    file(RELATIVE_PATH relative ${QUIBLON_BOOST_HEADERS} ${folder})
    file(COPY ${headers} DESTINATION ${destination}/${relative})
    list(LENGTH headers found)
    math(EXPR count "${count} + ${found}")
  endforeach()
  message(STATUS "Boost.Math: ${count} Boost headers copied into ${destination}")
  file(WRITE ${stamp} "${wanted}")
endfunction()

if(NOT EXISTS ${QUIBLON_BOOST_HEADERS}/boost/math/distributions.hpp)
  message(FATAL_ERROR "Boost.Math missing: install Debian's libboost-math-dev "
                      "(scripts/ensure-packages.sh)")
endif()
add_library(quiblon::boost_math INTERFACE IMPORTED GLOBAL)
if(WIN32 OR CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
  set(QUIBLON_BOOST_STAGE ${CMAKE_BINARY_DIR}/third_party/boost/include)
  quiblon_stage_boost_headers(${QUIBLON_BOOST_STAGE})
  target_include_directories(quiblon::boost_math SYSTEM INTERFACE ${QUIBLON_BOOST_STAGE})
endif()
if(WIN32)
  # Boost's configuration takes MinGW's thread_local for broken, and Boost.Math
  # then announces in every file that it lacks a C++11 feature; it computes the same.
  target_compile_definitions(quiblon::boost_math INTERFACE BOOST_MATH_DISABLE_DEPRECATED_03_WARNING)
endif()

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

# PCRE2's 16-bit library, the code unit width set for every user of pcre2.h.
find_library(QUIBLON_PCRE2 pcre2-16)
find_path(QUIBLON_PCRE2_INCLUDE pcre2.h)
if(NOT QUIBLON_PCRE2 OR NOT QUIBLON_PCRE2_INCLUDE)
  message(FATAL_ERROR "PCRE2 missing: install Debian's libpcre2-dev (libpcre2-dev:i386 for "
                      "the i386 build; scripts/ensure-packages.sh)")
endif()
add_library(quiblon::pcre2 INTERFACE IMPORTED GLOBAL)
target_link_libraries(quiblon::pcre2 INTERFACE ${QUIBLON_PCRE2})
target_include_directories(quiblon::pcre2 SYSTEM INTERFACE ${QUIBLON_PCRE2_INCLUDE})
target_compile_definitions(quiblon::pcre2 INTERFACE PCRE2_CODE_UNIT_WIDTH=16)

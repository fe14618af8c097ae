# expat, libzip and PCRE2 for the MinGW builds: compiled at configure time,
# once per build folder, as static libraries from the Debian source packages of
# the machine's own suite; zlib is Debian's static MinGW build (libz-mingw-w64-dev).
# Included by cmake/ThirdParty.cmake; the sources, builds and install tree stay
# in <build>/third_party/debian, so a second configure neither fetches nor builds.

set(QUIBLON_DEBIAN_DIR ${CMAKE_BINARY_DIR}/third_party/debian)
set(QUIBLON_DEBIAN_PREFIX ${QUIBLON_DEBIAN_DIR}/install)
set(QUIBLON_FETCH_SOURCE ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh)

# The library builds use this build's compilers through its toolchain file
# (CMake has made its path absolute).
if(NOT CMAKE_TOOLCHAIN_FILE)
  message(FATAL_ERROR "The MinGW build needs its toolchain file (cmake/mingw-*.cmake)")
endif()

# quiblon_debian_sources(PACKAGE...): the unpacked Debian sources of the
# PACKAGEs in the build folder, fetched in one run for those it does not hold
# yet. Sets <PACKAGE>_SOURCE (the tree) and <PACKAGE>_VERSION, and names each
# version in the configure log. Fails with the fetch's messages.
function(quiblon_debian_sources)
  set(missing "")
  foreach(package IN LISTS ARGN)
    if(NOT EXISTS ${QUIBLON_DEBIAN_DIR}/${package}.version
       OR NOT IS_DIRECTORY ${QUIBLON_DEBIAN_DIR}/${package})
      list(APPEND missing ${package})
    endif()
  endforeach()
  set(fetched "")
  if(missing)
    execute_process(COMMAND bash ${QUIBLON_FETCH_SOURCE} ${QUIBLON_DEBIAN_DIR} ${missing}
                    OUTPUT_VARIABLE fetched ERROR_VARIABLE fetch_errors RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Fetching the Debian sources of ${missing} failed:\n${fetch_errors}")
    endif()
    string(STRIP "${fetch_errors}" fetch_errors)
    if(fetch_errors)
      message(WARNING "${fetch_errors}")
    endif()
  endif()
  foreach(package IN LISTS ARGN)
    set(version_file ${QUIBLON_DEBIAN_DIR}/${package}.version)
    file(STRINGS ${version_file} version LIMIT_COUNT 1)
    set(origin "cached")
    if(fetched MATCHES "fetch-debian-source: ${package} [^ ]+ from ([^\n]+)")
      set(origin ${CMAKE_MATCH_1})
    endif()
    message(STATUS "MinGW ${package}: Debian source ${version} (${origin}), recorded in ${version_file}")
    set(${package}_SOURCE ${QUIBLON_DEBIAN_DIR}/${package} PARENT_SCOPE)
    set(${package}_VERSION ${version} PARENT_SCOPE)
  endforeach()
endfunction()

# quiblon_build_debian_library(NAME SOURCE_DIR VERSION LIBRARY
#                              [AFTER_CONFIGURE FUNCTION] OPTIONS option...):
# configures, builds and installs the CMake project in SOURCE_DIR into the
# common prefix with this build's MinGW toolchain, unless LIBRARY (a file in
# the prefix) was already built from the same VERSION and OPTIONS. FUNCTION,
# when given, is called with the library's build folder between configuring
# and building. Fails with the end of the failing step's log.
function(quiblon_build_debian_library name source version library)
  cmake_parse_arguments(arg "" "AFTER_CONFIGURE" "OPTIONS" ${ARGN})
  set(build ${QUIBLON_DEBIAN_DIR}/build/${name})
  set(stamp ${QUIBLON_DEBIAN_DIR}/${name}.built)
  set(wanted "${version} ${arg_OPTIONS}")
  if(EXISTS ${stamp} AND EXISTS ${library})
    file(READ ${stamp} built)
    if(built STREQUAL wanted)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE ${build})
  message(STATUS "MinGW ${name}: building the static library")
  string(TIMESTAMP started "%s")
  quiblon_run_logged(${name}.configure
    ${CMAKE_COMMAND} -S ${source} -B ${build} -G ${CMAKE_GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${QUIBLON_DEBIAN_PREFIX}
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF ${arg_OPTIONS})
  if(arg_AFTER_CONFIGURE)
    cmake_language(CALL ${arg_AFTER_CONFIGURE} ${build})
  endif()
  quiblon_run_logged(${name}.build ${CMAKE_COMMAND} --build ${build} --target install)
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "Building MinGW ${name} made no ${library}")
  endif()
  string(TIMESTAMP finished "%s")
  math(EXPR seconds "${finished} - ${started}")
  message(STATUS "MinGW ${name}: built in ${seconds} s")
  file(WRITE ${stamp} "${wanted}")
endfunction()

# quiblon_run_logged(STEP COMMAND...): runs COMMAND with its output in
# <third_party/debian>/STEP.log. Fails with the log's last lines.
function(quiblon_run_logged step)
  set(log ${QUIBLON_DEBIAN_DIR}/${step}.log)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE ${log} ERROR_FILE ${log} RESULT_VARIABLE failed)
  if(failed)
    file(STRINGS ${log} lines)
    list(LENGTH lines count)
    set(first 0)
    if(count GREATER 40)
      math(EXPR first "${count} - 40")
    endif()
    list(SUBLIST lines ${first} -1 lines)
    list(JOIN lines "\n" lines)
    message(FATAL_ERROR "MinGW library step ${step} failed (log: ${log}):\n${lines}")
  endif()
endfunction()

# Debian's MinGW zlib, the static archive itself: find_library would prefer
# the import library of zlib1.dll.
find_library(QUIBLON_MINGW_ZLIB NAMES libz.a)
find_path(QUIBLON_MINGW_ZLIB_INCLUDE zlib.h)
if(NOT QUIBLON_MINGW_ZLIB OR NOT QUIBLON_MINGW_ZLIB_INCLUDE)
  message(FATAL_ERROR "No static MinGW zlib under ${CMAKE_FIND_ROOT_PATH}: "
                      "install Debian's libz-mingw-w64-dev (scripts/ensure-packages.sh test)")
endif()

# quiblon_expat_config_as_debian(BUILD_DIR): Debian builds expat with
# autotools, whose expat_config.h defines XML_DTD as 1, and its backported
# fixes test "#if XML_DTD == 1"; expat's CMake files of this version define it
# empty. The generated header in BUILD_DIR is given autotools' form.
function(quiblon_expat_config_as_debian build)
  file(READ ${build}/expat_config.h config)
  string(REGEX REPLACE "\n#define XML_DTD\n" "\n#define XML_DTD 1\n" config "${config}")
  file(WRITE ${build}/expat_config.h "${config}")
endfunction()

quiblon_debian_sources(expat libzip pcre2)
set(QUIBLON_MINGW_EXPAT ${QUIBLON_DEBIAN_PREFIX}/lib/libexpat.a)
quiblon_build_debian_library(
  expat ${expat_SOURCE}/expat ${expat_VERSION} ${QUIBLON_MINGW_EXPAT}
  AFTER_CONFIGURE quiblon_expat_config_as_debian
  OPTIONS -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF
          -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF
          -DEXPAT_BUILD_PKGCONFIG=OFF)

set(QUIBLON_MINGW_LIBZIP ${QUIBLON_DEBIAN_PREFIX}/lib/libzip.a)
# Only deflate: a workbook needs nothing else, and no crypto library exists here.
quiblon_build_debian_library(
  libzip ${libzip_SOURCE} ${libzip_VERSION} ${QUIBLON_MINGW_LIBZIP}
  OPTIONS -DZLIB_INCLUDE_DIR=${QUIBLON_MINGW_ZLIB_INCLUDE} -DZLIB_LIBRARY=${QUIBLON_MINGW_ZLIB}
          -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF
          -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF
          -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF
          -DBUILD_DOC=OFF)

set(QUIBLON_MINGW_PCRE2 ${QUIBLON_DEBIAN_PREFIX}/lib/libpcre2-16.a)
# Only the 16-bit library (the engine's texts are UTF-16), with Unicode and
# without the JIT: patterns come from workbooks, and the interpreter's match
# limits bound them.
quiblon_build_debian_library(
  pcre2 ${pcre2_SOURCE} ${pcre2_VERSION} ${QUIBLON_MINGW_PCRE2}
  OPTIONS -DPCRE2_BUILD_PCRE2_8=OFF -DPCRE2_BUILD_PCRE2_16=ON -DPCRE2_BUILD_PCRE2_32=OFF
          -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_BUILD_PCRE2GREP=OFF
          -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF
          -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF)

add_library(quiblon::zlib STATIC IMPORTED GLOBAL)
set_target_properties(quiblon::zlib PROPERTIES IMPORTED_LOCATION ${QUIBLON_MINGW_ZLIB}
                                               INTERFACE_INCLUDE_DIRECTORIES ${QUIBLON_MINGW_ZLIB_INCLUDE})
# Static libraries: their headers must not declare the functions dllimport.
add_library(quiblon::expat STATIC IMPORTED GLOBAL)
set_target_properties(quiblon::expat PROPERTIES IMPORTED_LOCATION ${QUIBLON_MINGW_EXPAT}
                                                INTERFACE_INCLUDE_DIRECTORIES ${QUIBLON_DEBIAN_PREFIX}/include
                                                INTERFACE_COMPILE_DEFINITIONS XML_STATIC)
add_library(quiblon::zip STATIC IMPORTED GLOBAL)
# Defined empty, as the zipconf.h of a static libzip may define it itself.
# libzip draws its random numbers from advapi32 (a system DLL).
set_target_properties(quiblon::zip PROPERTIES IMPORTED_LOCATION ${QUIBLON_MINGW_LIBZIP}
                                              INTERFACE_INCLUDE_DIRECTORIES ${QUIBLON_DEBIAN_PREFIX}/include
                                              INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC=
                                              INTERFACE_LINK_LIBRARIES "quiblon::zlib;advapi32")
add_library(quiblon::pcre2 STATIC IMPORTED GLOBAL)
set_target_properties(quiblon::pcre2 PROPERTIES IMPORTED_LOCATION ${QUIBLON_MINGW_PCRE2}
                                                INTERFACE_INCLUDE_DIRECTORIES ${QUIBLON_DEBIAN_PREFIX}/include
                                                INTERFACE_COMPILE_DEFINITIONS "PCRE2_STATIC;PCRE2_CODE_UNIT_WIDTH=16")

# The libraries xllhost reads and writes workbook files with, as imported
# targets: quiblon::expat (XML), quiblon::zip (libzip, the ZIP container) and
# quiblon::zlib (deflate).
find_package(EXPAT REQUIRED)
find_package(ZLIB REQUIRED)
find_library(QUIBLON_LIBZIP zip REQUIRED)
find_path(QUIBLON_LIBZIP_INCLUDE zip.h REQUIRED)

add_library(quiblon::expat INTERFACE IMPORTED)
target_link_libraries(quiblon::expat INTERFACE EXPAT::EXPAT)
add_library(quiblon::zlib INTERFACE IMPORTED)
target_link_libraries(quiblon::zlib INTERFACE ZLIB::ZLIB)
add_library(quiblon::zip INTERFACE IMPORTED)
target_link_libraries(quiblon::zip INTERFACE ${QUIBLON_LIBZIP} quiblon::zlib)
target_include_directories(quiblon::zip SYSTEM INTERFACE ${QUIBLON_LIBZIP_INCLUDE})

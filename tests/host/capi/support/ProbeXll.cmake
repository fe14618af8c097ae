# Build helpers of the C API tests: the probe XLL libraries every test
# folder builds, and the host-side harness library their tests link.
include_guard(GLOBAL)

# quiblon_add_probe_xll(NAME SOURCES src... [DEFINITIONS def...] [LIBS lib...])
# A probe XLL NAME.xll (no lib prefix) on the C API records; on Windows its
# exports keep their undecorated names, as Excel looks them up.
function(quiblon_add_probe_xll name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEFINITIONS;LIBS" ${ARGN})
  add_library(${name} MODULE ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE quiblon_xlapi ${arg_LIBS} ${CMAKE_DL_LIBS})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".xll")
  if(WIN32)
    target_link_options(${name} PRIVATE -Wl,--kill-at)
  endif()
endfunction()

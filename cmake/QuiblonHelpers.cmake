# Helpers shared by the folders' CMakeLists.

# quiblon_add_gtest(NAME SOURCES src... LIBS lib...)
# A GoogleTest program that exports its symbols (so that a stand-in Excel in
# it can be found as "MdCallBack"/"MdCallBack12"), registered with CTest.
function(quiblon_add_gtest name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${arg_DEFINES})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  if(WIN32)
    # Exported callbacks keep their undecorated names, as Excel's do.
    target_link_options(${name} PRIVATE -Wl,--kill-at)
  else()
    set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN")
  endif()
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# Build helpers of the C API tests: the probe XLL libraries every test
# folder builds, whole runs of xllhost checked by the e2e runner, the books
# those runs read, and the host-side harness library the tests link.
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

# quiblon_xllhost_run(TEST [ADDIN x.xll] ARGS a|b EXIT n [STDOUT t|u] [STDERR t|u]
#                     [NOT_STDERR t|u])
# A test TEST: one run of xllhost in the binary folder with the arguments
# ARGS ("|" between them; with ADDIN, "--addin|x.xll" before them), checked
# by tests/host/e2e/run_xllhost.cmake for the exit code and the texts that
# must (or must not) appear.
function(quiblon_xllhost_run test)
  cmake_parse_arguments(arg "" "ADDIN;ARGS;EXIT;STDOUT;STDERR;NOT_STDERR" "" ${ARGN})
  if(arg_ADDIN)
    set(arg_ARGS "--addin|${arg_ADDIN}|${arg_ARGS}")
  endif()
  add_test(NAME ${test}
           COMMAND ${CMAKE_COMMAND} "-DXLLHOST=$<TARGET_FILE:xllhost>"
                   "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DWORKDIR=${QUIBLON_BIN_DIR}"
                   "-DARGS=${arg_ARGS}" "-DEXIT=${arg_EXIT}" "-DSTDOUT=${arg_STDOUT}"
                   "-DSTDERR=${arg_STDERR}" "-DNOT_STDERR=${arg_NOT_STDERR}"
                   "-DFILE=" "-DFILE_TEXT="
                   -P ${PROJECT_SOURCE_DIR}/tests/host/e2e/run_xllhost.cmake)
endfunction()

# quiblon_threads_run(TEST ARGS a|b THREADS 1|8 EXIT n [REPEAT n] [STDOUT t|u]
# [STDERR t|u] [TRACE_ARGS a|b] [WORKER_PREFIX p]): the test TEST, runs of
# xllhost with ARGS REPEAT times on each thread count, which must agree,
# checked by the thread-count runner (tests/host/e2e/threads_runs.cmake).
function(quiblon_threads_run test)
  cmake_parse_arguments(arg "" "ARGS;THREADS;REPEAT;EXIT;STDOUT;STDERR;TRACE_ARGS;WORKER_PREFIX"
                        "" ${ARGN})
  add_test(NAME ${test}
           COMMAND ${CMAKE_COMMAND} "-DXLLHOST=$<TARGET_FILE:xllhost>"
                   "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DWORKDIR=${QUIBLON_BIN_DIR}"
                   "-DARGS=${arg_ARGS}" "-DTHREADS=${arg_THREADS}" "-DREPEAT=${arg_REPEAT}"
                   "-DEXIT=${arg_EXIT}" "-DSTDOUT=${arg_STDOUT}" "-DSTDERR=${arg_STDERR}"
                   "-DTRACE_ARGS=${arg_TRACE_ARGS}" "-DWORKER_PREFIX=${arg_WORKER_PREFIX}"
                   -P ${PROJECT_SOURCE_DIR}/tests/host/e2e/threads_runs.cmake)
endfunction()

# quiblon_copy_books(DEST): the calling folder's books (data/*.csv) copied
# to DEST below the binary folder, where the runs of quiblon_xllhost_run
# (working in that folder) name them DEST/book.csv.
function(quiblon_copy_books dest)
  file(GLOB books ${CMAKE_CURRENT_SOURCE_DIR}/data/*.csv)
  foreach(f IN LISTS books)
    get_filename_component(name ${f} NAME)
    configure_file(${f} ${QUIBLON_BIN_DIR}/${dest}/${name} COPYONLY)
  endforeach()
endfunction()

# The host-side harness (host_harness.h): a library the C API gtests link.
add_library(capi_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/host_harness.cpp)
target_link_libraries(capi_test_support PUBLIC xllhost_bridge GTest::gtest)

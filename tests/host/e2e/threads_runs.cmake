# Runs xllhost with the same arguments REPEAT times on each thread count and
# checks that every run exits with EXIT and prints and reports exactly as the
# first one did, and that the first run's output and report hold the texts
# asked for; then, optionally, one run with --trace on the most threads,
# whose worksheet calls made off the main thread must all be of procedures
# named WORKER_PREFIX* (and at least one must be); that run must exit 0.
#   XLLHOST, EMULATOR, WORKDIR   as for run_xllhost.cmake
#   ARGS          the arguments, "|" between them (no ";" in any)
#   THREADS       the thread counts, "|" between them; --threads N goes last
#   REPEAT        runs per thread count (default 1)
#   EXIT          expected exit code of every run
#   STDOUT / STDERR   texts ("|" between them, "" for none) that the first
#                     run's standard output / error must hold
#   TRACE_ARGS    the traced run's arguments ("" for none)
#   WORKER_PREFIX the procedures that may run on a pool thread
cmake_minimum_required(VERSION 3.25)

# Runs xllhost with `arguments` ("|" between them); sets <prefix>_rc,
# <prefix>_out and <prefix>_err.
function(run_host prefix arguments)
  string(REPLACE "|" ";" argv "${arguments}")
  execute_process(COMMAND ${EMULATOR} ${XLLHOST} ${argv}
                  WORKING_DIRECTORY ${WORKDIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${prefix}_rc "${rc}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" counts "${THREADS}")
if(NOT REPEAT)
  set(REPEAT 1)
endif()
set(failed "")
set(first "")
foreach(n IN LISTS counts)
  foreach(repeat RANGE 1 ${REPEAT})
    set(name "--threads ${n}, run ${repeat}")
    run_host(run "${ARGS}|--threads|${n}")
    if(NOT "${run_rc}" STREQUAL "${EXIT}")
      string(APPEND failed "${name}: exit code ${run_rc}, expected ${EXIT}\n${run_err}\n")
    endif()
    if(first STREQUAL "")
      set(first "${name}")
      set(first_out "${run_out}")
      set(first_err "${run_err}")
    else()
      if(NOT run_out STREQUAL first_out)
        string(APPEND failed "${name} printed other output than ${first}:\n"
               "--- ${first}:\n${first_out}--- ${name}:\n${run_out}")
      endif()
      if(NOT run_err STREQUAL first_err)
        string(APPEND failed "${name} reported otherwise than ${first}:\n"
               "--- ${first}:\n${first_err}--- ${name}:\n${run_err}")
      endif()
    endif()
  endforeach()
  set(last ${n})
endforeach()
foreach(stream IN ITEMS STDOUT STDERR)
  if(stream STREQUAL "STDOUT")
    set(text "${first_out}")
  else()
    set(text "${first_err}")
  endif()
  string(REPLACE "|" ";" wanted "${${stream}}")
  foreach(w IN LISTS wanted)
    string(FIND "${text}" "${w}" at)
    if(at EQUAL -1)
      string(APPEND failed "${stream} of ${first} lacks: ${w}\n")
    endif()
  endforeach()
endforeach()

if(TRACE_ARGS)
  run_host(trace "--trace|${TRACE_ARGS}|--threads|${last}")
  if(NOT trace_rc EQUAL 0)
    string(APPEND failed "the run with --trace: exit code ${trace_rc}\n")
  endif()
  # The trace marks a call made on another thread than the main one.
  string(REGEX MATCHALL "call [A-Za-z0-9_]+ for [^\n]*\\(worker thread\\)" off_main "${trace_err}")
  set(worker_calls 0)
  set(wrong_calls 0)
  foreach(line IN LISTS off_main)
    if(line MATCHES "^call ${WORKER_PREFIX}")
      math(EXPR worker_calls "${worker_calls} + 1")
    else()
      math(EXPR wrong_calls "${wrong_calls} + 1")
      set(wrong_call "${line}")
    endif()
  endforeach()
  if(wrong_calls GREATER 0)
    string(APPEND failed "${wrong_calls} call(s) off the main thread, the last: ${wrong_call}\n")
  endif()
  if(worker_calls EQUAL 0)
    string(APPEND failed "no call of ${WORKER_PREFIX}* was made off the main thread "
           "(--trace --threads ${last})\n")
  endif()
endif()

if(failed)
  message(FATAL_ERROR "xllhost ${ARGS}\n${failed}--- first stdout:\n${first_out}"
                      "--- first stderr:\n${first_err}")
endif()

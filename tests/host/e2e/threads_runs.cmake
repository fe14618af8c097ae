# Runs xllhost with the same arguments on several thread counts and checks
# that every run exits, prints and reports exactly as the first one, with
# the expected exit code and the expected texts in its output; then, optionally, one run with --trace on the
# most threads, whose worksheet calls made off the main thread must all be
# of procedures named WORKER_PREFIX* (and at least one must be); that
# run must exit 0.
#   XLLHOST, EMULATOR, WORKDIR   as for run_xllhost.cmake
#   ARGS          the arguments, "|" between them (no ";" in any)
#   THREADS       the thread counts, "|" between them; --threads N goes last
#   EXIT          expected exit code of every run
#   STDOUT        texts the output must hold, "|" between them ("" for none)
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
set(failed "")
set(first "")
foreach(n IN LISTS counts)
  run_host(run "${ARGS}|--threads|${n}")
  if(NOT "${run_rc}" STREQUAL "${EXIT}")
    string(APPEND failed "--threads ${n}: exit code ${run_rc}, expected ${EXIT}\n${run_err}\n")
  endif()
  if(first STREQUAL "")
    set(first ${n})
    set(first_out "${run_out}")
    set(first_err "${run_err}")
  else()
    if(NOT run_out STREQUAL first_out)
      string(APPEND failed "--threads ${n} printed other output than --threads ${first}:\n"
             "--- ${first}:\n${first_out}--- ${n}:\n${run_out}")
    endif()
    if(NOT run_err STREQUAL first_err)
      string(APPEND failed "--threads ${n} reported otherwise than --threads ${first}:\n"
             "--- ${first}:\n${first_err}--- ${n}:\n${run_err}")
    endif()
  endif()
  set(last ${n})
endforeach()
string(REPLACE "|" ";" wanted "${STDOUT}")
foreach(text IN LISTS wanted)
  string(FIND "${first_out}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND failed "the output lacks: ${text}\n")
  endif()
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
  message(FATAL_ERROR "xllhost ${ARGS}\n${failed}")
endif()

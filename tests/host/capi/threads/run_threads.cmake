# Runs xllhost with the same arguments REPEAT times on each thread count
# and checks that every run exits with EXIT and prints and reports exactly
# what the first run did, and that the first run's output and report hold
# the texts asked for.
#   XLLHOST, EMULATOR, WORKDIR   the program, its runner (Wine) or "", the folder
#   ARGS      the arguments, "|" between them; "--threads N" goes last
#   THREADS   the thread counts, "|" between them
#   REPEAT    runs per thread count
#   EXIT      the exit code of every run
#   STDOUT / STDERR   texts ("|" between them) that must appear in the
#                     first run's standard output / error
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" argv "${ARGS}")
string(REPLACE "|" ";" counts "${THREADS}")
set(failed "")
set(first "")
foreach(n IN LISTS counts)
  foreach(run RANGE 1 ${REPEAT})
    execute_process(COMMAND ${EMULATOR} ${XLLHOST} ${argv} --threads ${n}
                    WORKING_DIRECTORY ${WORKDIR}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(name "--threads ${n}, run ${run}")
    if(NOT "${rc}" STREQUAL "${EXIT}")
      string(APPEND failed "${name}: exit code ${rc}, expected ${EXIT}\n--- stderr:\n${err}")
    endif()
    if(first STREQUAL "")
      set(first "${name}")
      set(first_out "${out}")
      set(first_err "${err}")
    else()
      if(NOT out STREQUAL first_out)
        string(APPEND failed "${name} printed otherwise than ${first}:\n--- ${first}:\n"
               "${first_out}--- ${name}:\n${out}")
      endif()
      if(NOT err STREQUAL first_err)
        string(APPEND failed "${name} reported otherwise than ${first}:\n--- ${first}:\n"
               "${first_err}--- ${name}:\n${err}")
      endif()
    endif()
  endforeach()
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

if(failed)
  message(FATAL_ERROR "xllhost ${argv}\n${failed}--- first stdout:\n${first_out}"
                      "--- first stderr:\n${first_err}")
endif()

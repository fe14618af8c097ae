# Recalculates a workbook of 50 000 formula cells calling the add-in once
# and ten times in one process; the ten-times run must not need more than
# GROWTH_MB of resident memory beyond the single one, and must print the
# same values. Variables: XLLHOST, WORKDIR, GROWTH_MB.
cmake_minimum_required(VERSION 3.25)
set(rows 25000)
set(book ${WORKDIR}/hostile/Load.csv)
# Written in chunks: appending to one long CMake string is quadratic.
file(WRITE ${book} "")
set(text "")
foreach(r RANGE 1 ${rows})
  if(r LESS_EQUAL 5)
    math(EXPR key "${r} * 7")
    string(APPEND text "${r},=CircleArea(A${r}),=Sumrange(A${r}:B${r}),\"=FASTLOOKUP(${key},A1:B1000,1,2)\"\n")
  else()
    string(APPEND text "${r},=CircleArea(A${r}),=Sumrange(A${r}:B${r}),\n")
  endif()
  math(EXPR chunk "${r} % 1000")
  if(chunk EQUAL 0 OR r EQUAL rows)
    file(APPEND ${book} "${text}")
    set(text "")
  endif()
endforeach()

foreach(repeat IN ITEMS 1 10)
  execute_process(COMMAND /usr/bin/time -f "%M" -o ${WORKDIR}/hostile/load-${repeat}.txt
                          ${XLLHOST} calc --repeat ${repeat} ${book}
                  WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out_${repeat}
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "xllhost calc --repeat ${repeat}: exit code ${rc}\n${err}")
  endif()
  file(STRINGS ${WORKDIR}/hostile/load-${repeat}.txt lines)
  file(REMOVE ${WORKDIR}/hostile/load-${repeat}.txt)
  list(GET lines -1 rss_${repeat})
endforeach()
file(REMOVE ${book})
math(EXPR growth "(${rss_10} - ${rss_1}) / 1024")
message(STATUS "peak memory ${rss_1} KB after 1 recalculation, ${rss_10} KB after 10")
if(growth GREATER GROWTH_MB)
  message(FATAL_ERROR "peak memory grew by ${growth} MB over 9 more recalculations")
endif()
if(NOT out_1 STREQUAL out_10)
  message(FATAL_ERROR "the values after 10 recalculations differ from those after 1")
endif()

# Runs xllhost on hostile input and checks the run with run_xllhost.cmake.
# Besides that script's variables:
#   RUN_SCRIPT  path of run_xllhost.cmake
#   GENERATE    input to write first (into WORKDIR/hostile/<name>.csv):
#               Formulas, LongText, Chain, Line, QuoteLine
#   MAX_RSS_MB  bound on the run's peak resident memory; checked where
#               /usr/bin/time exists and no emulator runs the program
# Inputs of 100 MB are removed after the run.
cmake_minimum_required(VERSION 3.25)

set(big_size 100000000)

function(write_input name path)
  if(name STREQUAL "Formulas")
    # Ten thousand levels (too long), a hundred thousand characters (too
    # long), 4000 levels within the length limit, and 60 levels that work.
    string(REPEAT "(" 10000 open)
    string(REPEAT ")" 10000 close)
    string(REPEAT "1+" 49999 sum)
    string(REPEAT "(" 4000 open4)
    string(REPEAT ")" 4000 close4)
    string(REPEAT "CircleArea(" 60 calls)
    string(REPEAT ")" 60 closeCalls)
    file(WRITE ${path} "1,=CircleArea(A1)\n=${open}1${close},=CircleArea(A1)\n=${sum}1\n"
                       "=${open4}1${close4}\n=${calls}0${closeCalls}\n=CircleArea(A1)*2\n")
  elseif(name STREQUAL "LongText")
    string(REPEAT "y" 40000 over)
    string(REPEAT "y" 20000 half)
    file(WRITE ${path} "${over},=CircleArea(1)\n${half},${half},=A2&B2,=CircleArea(2)\n"
                       "=MyFirstFunction(A1),\"=FldsToString(A2:B2,\"\";\"\",\"\"\"\")\",=CircleArea(3)\n")
  elseif(name STREQUAL "Chain")
    # A1 needs A2, which needs A3, ... down to the last row: the first
    # cell calculated pulls in the whole chain.
    set(rows 50000)
    # Written in chunks: appending to one long CMake string is quadratic.
    file(WRITE ${path} "")
    set(text "")
    foreach(r RANGE 1 ${rows})
      math(EXPR next "${r} + 1")
      if(r EQUAL rows)
        string(APPEND text "1\n")
      else()
        string(APPEND text "=A${next}+1\n")
      endif()
      math(EXPR chunk "${r} % 1000")
      if(chunk EQUAL 0 OR r EQUAL rows)
        file(APPEND ${path} "${text}")
        set(text "")
      endif()
    endforeach()
  elseif(name STREQUAL "Line")
    string(REPEAT "x" ${big_size} line)
    file(WRITE ${path} "1,=CircleArea(A1)\n${line},=CircleArea(A1)\n=CircleArea(3)\n")
  elseif(name STREQUAL "QuoteLine")
    string(REPEAT "x" ${big_size} line)
    file(WRITE ${path} "1,=CircleArea(A1)\n=CircleArea(2),\"${line}\n")
  else()
    message(FATAL_ERROR "no generator for ${name}")
  endif()
endfunction()

if(GENERATE)
  set(input ${WORKDIR}/hostile/${GENERATE}.csv)
  write_input(${GENERATE} ${input})
endif()

set(rss_file "")
if(MAX_RSS_MB AND NOT EMULATOR AND EXISTS /usr/bin/time)
  string(RANDOM LENGTH 8 tag)
  set(rss_file ${WORKDIR}/hostile/rss-${tag}.txt)
  set(EMULATOR /usr/bin/time -f "%M" -o ${rss_file})
endif()

include(${RUN_SCRIPT})

if(GENERATE STREQUAL "Line" OR GENERATE STREQUAL "QuoteLine")
  file(REMOVE ${input})
endif()
if(rss_file)
  file(STRINGS ${rss_file} lines)
  file(REMOVE ${rss_file})
  list(GET lines -1 kilobytes)
  math(EXPR megabytes "${kilobytes} / 1024")
  if(megabytes GREATER MAX_RSS_MB)
    message(FATAL_ERROR "peak memory ${megabytes} MB, more than ${MAX_RSS_MB} MB")
  endif()
  message(STATUS "peak memory ${megabytes} MB")
endif()

# Reads a Windows module (QUIBLON.xll, XLCall32.dll, xllhost.exe) with
# objdump and from its own headers, and checks its format and machine, its
# export table (exactly the expected names, undecorated), the imports it
# must have, and that it depends on system DLLs only (no MinGW runtime DLLs).
# Inputs: OBJDUMP, MODULE, BITS (4 or 8), EXPORTS (a list), IMPORTS (a list
# of DLL:procedure, may be empty).
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${MODULE}")
endif()

# The PE header, read from the file itself: e_lfanew at 0x3C points at
# "PE\0\0", followed by the machine (2 bytes); 24 bytes in lies the
# optional header's magic.
if(BITS EQUAL 4)
  set(format "pei-i386")
  set(machine "4c01")  # 0x014C, i386, little-endian
  set(magic "0b01")  # 0x010B, PE32
else()
  set(format "pei-x86-64")
  set(machine "6486")  # 0x8664, AMD64
  set(magic "0b02")  # 0x020B, PE32+
endif()
if(NOT dump MATCHES "file format ${format}")
  message(FATAL_ERROR "${MODULE} is not in file format ${format}")
endif()
file(READ ${MODULE} lfanew_hex OFFSET 60 LIMIT 4 HEX)
string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" lfanew_hex "${lfanew_hex}")
math(EXPR pe_at "0x${lfanew_hex}")
file(READ ${MODULE} signature OFFSET ${pe_at} LIMIT 6 HEX)
if(NOT signature STREQUAL "50450000${machine}")
  message(FATAL_ERROR "${MODULE}: PE signature and machine are ${signature}, expected 50450000${machine}")
endif()
# Characteristics, 22 bytes in: IMAGE_FILE_DLL (0x2000) on all but the .exe.
math(EXPR characteristics_at "${pe_at} + 22")
file(READ ${MODULE} characteristics OFFSET ${characteristics_at} LIMIT 2 HEX)
string(REGEX REPLACE "^(..)(..)$" "\\2\\1" characteristics "${characteristics}")
math(EXPR is_dll "(0x${characteristics} >> 13) & 1")
if(MODULE MATCHES "\\.exe$")
  set(want_dll 0)
else()
  set(want_dll 1)
endif()
if(NOT is_dll EQUAL want_dll)
  message(FATAL_ERROR "${MODULE}: characteristics 0x${characteristics}, DLL flag ${is_dll}, expected ${want_dll}")
endif()
math(EXPR magic_at "${pe_at} + 24")
file(READ ${MODULE} found_magic OFFSET ${magic_at} LIMIT 2 HEX)
if(NOT found_magic STREQUAL magic)
  message(FATAL_ERROR "${MODULE}: optional header magic is ${found_magic} (bytes), expected ${magic}")
endif()

# Export table: the lines after "[Ordinal/Name Pointer] Table".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)" _ "${dump}")
set(table "${CMAKE_MATCH_1}")
# Square brackets would keep CMake from splitting the list: drop the ordinals.
string(REGEX REPLACE "[ \t]*\\[[ 0-9]+\\][ \t]+" "" table "${table}")
string(REGEX REPLACE "\n$" "" table "${table}")
string(REPLACE "\n" ";" found "${table}")
list(SORT found)
set(expected ${EXPORTS})
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports of ${MODULE}:\n  found    ${found}\n  expected ${expected}")
endif()
foreach(name IN LISTS found)
  if(name MATCHES "@")
    message(FATAL_ERROR "decorated export ${name}")
  endif()
endforeach()

# Dependencies: DLLs that every Windows has, besides XLCall32.dll (which
# Excel provides). Windows compares DLL names without regard to case.
string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${dump}")
set(allowed "xlcall32.dll;kernel32.dll;msvcrt.dll;user32.dll;advapi32.dll;api-ms-win-crt-")
foreach(line IN LISTS dlls)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" lower)
  set(ok FALSE)
  foreach(prefix IN LISTS allowed)
    string(FIND "${lower}" "${prefix}" at)
    if(at EQUAL 0)
      set(ok TRUE)
    endif()
  endforeach()
  if(NOT ok)
    message(FATAL_ERROR "${MODULE} depends on ${dll}, which is not part of Windows")
  endif()
endforeach()

# Required imports: the procedure names listed under their DLL's entry.
foreach(wanted IN LISTS IMPORTS)
  string(REPLACE ":" ";" parts "${wanted}")
  list(GET parts 0 dll)
  list(GET parts 1 procedure)
  string(REGEX MATCH "DLL Name: ${dll}\n[^\n]*\n((\t[^\n]+\n)*)" _ "${dump}")
  if(NOT CMAKE_MATCH_1 MATCHES "[ \t]${procedure}\n")
    message(FATAL_ERROR "${MODULE} does not import ${procedure} from ${dll}")
  endif()
endforeach()
string(REPLACE "DLL Name: " "" dlls "${dlls}")
message(STATUS "${MODULE}: ${format}, exports ${found}, depends on ${dlls}")

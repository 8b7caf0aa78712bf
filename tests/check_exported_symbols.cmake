# Compares the dynamic symbols a shared library defines with a list of expected ones.
# Usage: cmake -DLIBRARY=<lib.so> -DEXPECTED=<list.txt> [-DOWN_ONLY=ON] -P check_exported_symbols.cmake
# With OWN_ONLY, what the standard library and Qt instantiate from their headers (std::,
# __gnu_cxx::, Q...:: names, their type information and tables) and the type information of the
# logging interface are left out of the comparison.
find_program(NM_EXECUTABLE nm REQUIRED)

execute_process(
    COMMAND ${NM_EXECUTABLE} -DC --defined-only "${LIBRARY}"
    OUTPUT_VARIABLE nm_output
    RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

# Each line reads "<address> <kind> <demangled name>"; the name may contain spaces.
string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(actual "")
foreach(line IN LISTS nm_lines)
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
        list(APPEND actual "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES actual)
if(OWN_ONLY)
    list(FILTER actual EXCLUDE REGEX "^(typeinfo (name )?for |vtable for )?(std::|__gnu_cxx::|Q[A-Za-z]*(::|$))")
    # Standard templates instantiated for our types ("void std::vector<...>::...").
    list(FILTER actual EXCLUDE REGEX "^[^(]* std::")
    # The logging interface's own type information, emitted wherever a class derives from it.
    list(FILTER actual EXCLUDE REGEX "^(typeinfo (name )?for |vtable for )HBX::IHBXLogger$")
endif()
if(SANITIZED)
    list(FILTER actual EXCLUDE REGEX "^typeinfo (name )?for HBX::IHBXLogger$")
    # AddressSanitizer's markers of global variables, ThreadSanitizer's hooks.
    list(FILTER actual EXCLUDE REGEX "^(__odr_asan|__tsan)")
endif()
list(SORT actual)

file(STRINGS "${EXPECTED}" expected_lines)
set(expected "")
foreach(line IN LISTS expected_lines)
    if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
        list(APPEND expected "${line}")
    endif()
endforeach()
list(SORT expected)

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})

list(LENGTH actual actual_count)
message(STATUS "${LIBRARY} exports ${actual_count} symbols")
foreach(symbol IN LISTS actual)
    message(STATUS "  ${symbol}")
endforeach()
if(missing OR extra)
    foreach(symbol IN LISTS missing)
        message(STATUS "missing export: ${symbol}")
    endforeach()
    foreach(symbol IN LISTS extra)
        message(STATUS "unexpected export: ${symbol}")
    endforeach()
    message(FATAL_ERROR "exported symbols differ from ${EXPECTED}")
endif()

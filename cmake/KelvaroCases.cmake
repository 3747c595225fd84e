# One CTest test per case of a whole-agent test script.
#
#   kelvaro_case_tests(SUITE name SCRIPT file [NODE] TIMEOUT seconds
#                      COMMAND command args... [PROPERTIES property value...])
#
# The cases are read from SCRIPT when CMake configures: the functions marked
# `@test` in a Python script, or the top-level `test("title", ...)` calls of a
# node test file (NODE). Each case becomes the test SUITE.<case>, where <case>
# is the function's name, or the title in lower case with every run of other
# characters than letters and digits written "_". The test runs COMMAND with
# <case> appended, so the case runs alone in a process of its own (its own
# namespace, display, agent or page server); SCRIPT is a configure dependency,
# so a case added with the decorator is a test of its own at the next build.
# Every test is labelled `agent` and SUITE, is skipped on exit status 77 and
# gets TIMEOUT: a guard against a hang only, set far above what the slowest
# case of the suite takes on a loaded machine.
function(kelvaro_case_tests)
  cmake_parse_arguments(C "NODE" "SUITE;SCRIPT;TIMEOUT" "COMMAND;PROPERTIES" ${ARGN})
  if(NOT C_SUITE OR NOT C_SCRIPT OR NOT C_TIMEOUT OR NOT C_COMMAND)
    message(FATAL_ERROR "kelvaro_case_tests: SUITE, SCRIPT, TIMEOUT and COMMAND are needed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${C_SCRIPT})
  file(READ ${C_SCRIPT} text)
  # A title may hold ";", which would split CMake's lists; it becomes "_" anyway.
  string(REPLACE ";" "," text "${text}")
  if(C_NODE)
    set(marker "\ntest\\(")
    set(declaration "\ntest\\(\"[^\"\n]+\"")
  else()
    set(marker "\n@test\n")
    set(declaration "\n@test\ndef [A-Za-z0-9_]+")
  endif()
  string(REGEX MATCHALL "${marker}" marked "${text}")
  string(REGEX MATCHALL "${declaration}" declared "${text}")
  list(LENGTH marked marked_count)
  list(LENGTH declared declared_count)
  if(declared_count EQUAL 0 OR NOT marked_count EQUAL declared_count)
    message(FATAL_ERROR "${C_SCRIPT}: ${marked_count} cases marked, ${declared_count} of them found by name")
  endif()
  set(names)
  foreach(found IN LISTS declared)
    if(C_NODE)
      string(REGEX REPLACE "^\ntest\\(\"" "" name "${found}")
      string(TOLOWER "${name}" name)
      string(REGEX REPLACE "[^a-z0-9]+" "_" name "${name}")
      string(REGEX REPLACE "^_+|_+$" "" name "${name}")
    else()
      string(REGEX REPLACE "^.* " "" name "${found}")
    endif()
    if(name IN_LIST names)
      message(FATAL_ERROR "${C_SCRIPT}: two cases are named ${name}")
    endif()
    list(APPEND names ${name})
    add_test(NAME ${C_SUITE}.${name} COMMAND ${C_COMMAND} ${name})
    set_tests_properties(${C_SUITE}.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${C_TIMEOUT}
                         LABELS "agent;${C_SUITE}" ${C_PROPERTIES})
  endforeach()
endfunction()

# Build conventions shared by every module.
#
#   kelvaro_module(NAME [SOURCES files...] [DEPS targets...] [PRIVATE_DEPS targets...])
#     A static library kelvaro_NAME. Without SOURCES it takes every *.cpp of the
#     calling folder and its sub-folders.
#
#   kelvaro_test(NAME [SOURCES files...] DEPS targets...)
#     A GoogleTest executable; without SOURCES every *.cpp of the calling folder.

add_library(kelvaro_warnings INTERFACE)
target_compile_options(kelvaro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wformat=2)
if(KELVARO_WERROR)
  target_compile_options(kelvaro_warnings INTERFACE -Werror)
endif()

function(kelvaro_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB_RECURSE M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(kelvaro_${name} STATIC ${M_SOURCES})
  target_include_directories(kelvaro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelvaro_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} kelvaro_warnings)
endfunction()

function(kelvaro_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  # The build folder's tests/ holds what CMake generates for them (unit/build_version.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                                             ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main kelvaro_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt.
function(kelvaro_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${entry} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()

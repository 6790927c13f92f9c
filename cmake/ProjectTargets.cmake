# Helpers shared by every program's CMakeLists.

# Adds each immediate child folder of DIR that holds a CMakeLists.txt, so that a new module
# needs no edit of its parent.
function(add_subdirectories_with_cmake dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# add_unit_tests(NAME LABEL label [PREFIX text] [TIMEOUT seconds] [RESOURCE_LOCK name]
#                SOURCES ... LIBS ...)
# One GoogleTest executable per library; each test case becomes a CTest test with the label.
# PREFIX goes before each test's name in CTest, for executables built from the same test
# sources (one per instruction set, say). TIMEOUT (600 s unless given) bounds each test case;
# test cases that name the same RESOURCE_LOCK never run at once (tests that each hold a model
# of several GB, say).
function(add_unit_tests name)
  cmake_parse_arguments(T "" "LABEL;PREFIX;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(lock "")
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_PREFIX}"
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# The flags of this machine's processor as /proc/cpuinfo names them (avx2, avx512f, avx512_vnni,
# ...); empty where the file is missing.
set(PROCESSOR_FLAGS "")
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo processor_flag_lines REGEX "^flags" LIMIT_COUNT 1)
  string(REGEX REPLACE "^flags[ \t]*:" "" PROCESSOR_FLAGS "${processor_flag_lines}")
  string(STRIP "${PROCESSOR_FLAGS}" PROCESSOR_FLAGS)
  string(REPLACE " " ";" PROCESSOR_FLAGS "${PROCESSOR_FLAGS}")
endif()

# add_width_tests(NAME LABEL label WIDTH text [PREFIX text] CPU_FLAGS ... SOURCES ... LIBS ...)
# A test program built for one instruction set (its compile flags set by the caller). It is
# built on every machine, so code for an extension this processor lacks still compiles; its
# tests run where the processor has every one of CPU_FLAGS, and elsewhere one skipped test named
# <NAME>:NotOnThisProcessor says which width was built but not run (even its static initialisers
# may use instructions this processor lacks, so it is never started there).
function(add_width_tests name)
  cmake_parse_arguments(T "" "LABEL;PREFIX;WIDTH" "CPU_FLAGS;SOURCES;LIBS" ${ARGN})
  set(runs ON)
  foreach(flag IN LISTS T_CPU_FLAGS)
    if(NOT flag IN_LIST PROCESSOR_FLAGS)
      set(runs OFF)
    endif()
  endforeach()
  if(runs)
    add_unit_tests(${name} LABEL ${T_LABEL} PREFIX "${T_PREFIX}" SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  else()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${name}:NotOnThisProcessor
             COMMAND ${CMAKE_COMMAND} -E echo
                     "[  SKIPPED ] this processor lacks ${T_WIDTH}: its kernels were built, not tested")
    set_tests_properties(${name}:NotOnThisProcessor PROPERTIES LABELS ${T_LABEL} SKIP_REGULAR_EXPRESSION "SKIPPED")
  endif()
endfunction()

# Compile flags for hot numeric code (tensor kernels, encoders): the build runs on the machine
# that runs it, so native SIMD is allowed there.
function(enable_native_simd target)
  target_compile_options(${target} PRIVATE -O3 -march=native -ffp-contract=fast)
endfunction()

# add_node_client_check(NAME name LABEL label TIMEOUT seconds SCRIPT file.mjs ARGS ...)
# A check that drives one of our servers with an official client library under node. The script
# exits 77 (skipped) when ./x setup has not installed what it needs; without node at configure
# time the test still stands in CTest and says so. In CI (CI=true) either is a failure.
function(add_node_client_check)
  cmake_parse_arguments(C "" "NAME;LABEL;TIMEOUT;SCRIPT" "ARGS" ${ARGN})
  find_program(PROJECT_NODE node)
  if(PROJECT_NODE)
    add_test(NAME ${C_NAME} COMMAND ${PROJECT_NODE} ${C_SCRIPT} ${C_ARGS})
    set_tests_properties(${C_NAME} PROPERTIES LABELS ${C_LABEL} SKIP_RETURN_CODE 77 TIMEOUT ${C_TIMEOUT})
  else()
    add_test(NAME ${C_NAME}
             COMMAND ${CMAKE_COMMAND} "-DREASON=node was not found when the build was configured; run ./x setup"
                     -P ${PROJECT_SOURCE_DIR}/cmake/missing_piece.cmake)
    set_tests_properties(${C_NAME} PROPERTIES LABELS ${C_LABEL} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endfunction()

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

# add_unit_tests(NAME LABEL label [PREFIX text] SOURCES ... LIBS ...)
# One GoogleTest executable per library; each test case becomes a CTest test with the label.
# PREFIX goes before each test's name in CTest, for executables built from the same test
# sources (one per instruction set, say).
function(add_unit_tests name)
  cmake_parse_arguments(T "" "LABEL;PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_PREFIX}"
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 600
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# Compile flags for hot numeric code (tensor kernels, encoders): the build runs on the machine
# that runs it, so native SIMD is allowed there.
function(enable_native_simd target)
  target_compile_options(${target} PRIVATE -O3 -march=native -ffp-contract=fast)
endfunction()

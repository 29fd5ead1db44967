# Helpers shared by every CMakeLists of the project.

# GCC 12 reports false -Wrestrict positives inside std::string concatenation at -O3
# (GCC bug 105329), so that one warning is off.
# -Wshadow=local: a local variable may not hide another local or a parameter. The wider -Wshadow
# would also flag constructor parameters named as the members they set, and GCC 12 takes a
# scoped enumerator (core::Kind::List) for a shadow of the type of the same name.
set(PALVAR_WARNINGS -Wall -Wextra -Wshadow=local -Werror -Wno-restrict)

# jemalloc goes into the Release programs as a static archive: malloc is then the program's own
# function, called directly rather than through the PLT into libjemalloc.so (about 4% of a loaded
# server's samples went to those jumps). The core library links it, after its own operator new
# and delete (src/core/run_memory.cpp), so that jemalloc's C++ operators are never linked; the
# programs add jemalloc's settings.
if(PALVAR_ALLOCATOR)
  find_library(PALVAR_JEMALLOC_STATIC libjemalloc_pic.a REQUIRED)
  find_package(Threads REQUIRED)
  set(PALVAR_ALLOCATOR palvar_jemalloc_config)
  set(PALVAR_RUN_ARENAS_LIBRARY ${PALVAR_JEMALLOC_STATIC} Threads::Threads ${CMAKE_DL_LIBS} m)
endif()

# Asio allocates coroutine frames and handlers it cannot recycle with std::aligned_alloc, which
# jemalloc serves on a slow path (about 2% of a page's instructions: some twenty frames a page).
# Nothing Asio allocates for this program asks for more than the default alignment of operator
# new (16 bytes), so these definitions send those allocations to operator new instead. They
# change how Asio's headers allocate and free, so every source of the build gets them alike.
add_compile_definitions(BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC BOOST_ASIO_DISABLE_BOOST_ALIGN)

# A target whose sources are not all there is a configuration error. PALVAR_STRICT=OFF instead
# skips such a target with a warning, so that the rest of a tree whose modules are being written
# side by side still configures.
option(PALVAR_STRICT "Fail on targets whose sources are missing" ON)

function(palvar_sources_present name out)
  set(present TRUE)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      if(PALVAR_STRICT)
        message(FATAL_ERROR "${name}: the source ${src} does not exist")
      endif()
      message(WARNING "skipping ${name}: ${src} does not exist yet")
      set(present FALSE)
    endif()
  endforeach()
  set(${out} ${present} PARENT_SCOPE)
endfunction()

# palvar_library(<name> SOURCES ... [DEPS ...]): one deliverable, one static library.
function(palvar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  palvar_sources_present(${name} present ${ARG_SOURCES})
  if(NOT present)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${PALVAR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The test programs share one precompiled header (tests/support/test_pch.hpp: GoogleTest and the
# standard library), built once by the target palvar_test_pch with the test programs' own flags.
# PALVAR_TEST_PCH=OFF builds every test source without it (to check that each includes what it
# uses). The ThreadSanitizer build (-O1) goes without: GCC 12 does not silence its false
# -Warray-bounds reports inside the standard library's strings when that comes from a
# precompiled header.
option(PALVAR_TEST_PCH "Build the test programs with a shared precompiled header" ON)

function(palvar_test_pch_target)
  if(TARGET palvar_test_pch)
    return()
  endif()
  add_library(palvar_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
  target_include_directories(palvar_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(palvar_test_pch PRIVATE ${PALVAR_WARNINGS})
  target_link_libraries(palvar_test_pch PRIVATE GTest::gmock GTest::gtest_main)
  target_precompile_headers(palvar_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pch.hpp)
endfunction()

# The exit status of a test program in which some test skipped and none failed; CTest reports the
# program as skipped (SKIP_RETURN_CODE). 77 is the usual one of test runners for a skip.
set(PALVAR_SKIPPED_EXIT_STATUS 77)

# The main function of the test programs (tests/support/test_main.cpp): GoogleTest's own, but a
# run with a skipped test ends with PALVAR_SKIPPED_EXIT_STATUS.
function(palvar_test_main_target)
  if(TARGET palvar_test_main)
    return()
  endif()
  add_library(palvar_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_compile_options(palvar_test_main PRIVATE ${PALVAR_WARNINGS})
  target_compile_definitions(palvar_test_main PRIVATE PALVAR_SKIPPED_EXIT_STATUS=${PALVAR_SKIPPED_EXIT_STATUS})
  target_link_libraries(palvar_test_main PUBLIC GTest::gmock GTest::gtest)
endfunction()

# palvar_test(<name> [THREADED] SOURCES ... [DEPS ...]): a GoogleTest program registered with
# CTest. THREADED: its code runs on several threads, so it also runs under ThreadSanitizer (the
# CTest label "threads", the target threaded_tests). A program in which a test skipped shows as
# skipped in CTest's report, with the skipped tests and their reasons in its output.
function(palvar_test name)
  cmake_parse_arguments(ARG "THREADED" "" "SOURCES;DEPS" ${ARGN})
  palvar_sources_present(${name} present ${ARG_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${PALVAR_WARNINGS})
  palvar_test_main_target()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} palvar_test_main)
  if(PALVAR_TEST_PCH AND NOT PALVAR_TSAN)
    palvar_test_pch_target()
    target_precompile_headers(${name} REUSE_FROM palvar_test_pch)
  endif()
  # One CTest test per program: every case of the program runs in one process, which keeps the
  # sanitizer start-up cost per program rather than per case.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "PALVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                           SKIP_RETURN_CODE ${PALVAR_SKIPPED_EXIT_STATUS})
  if(ARG_THREADED)
    set_tests_properties(${name} PROPERTIES LABELS threads)
    set_property(GLOBAL APPEND PROPERTY PALVAR_THREADED_TESTS ${name})
  endif()
endfunction()

# palvar_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program run by `make bench`.
function(palvar_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  palvar_sources_present(${name} present ${ARG_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${PALVAR_WARNINGS})
  # The benchmarks allocate as the palvar program does.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark ${PALVAR_ALLOCATOR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# Adds every immediate subdirectory of the current source folder that has a CMakeLists.txt,
# in name order, so that new modules only need their own CMakeLists.
function(palvar_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

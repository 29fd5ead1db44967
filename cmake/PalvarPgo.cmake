# Profile-guided optimisation of the Release programs (GCC's -fprofile-generate / -fprofile-use).
#
# A page load runs a long, flat code path (some 3,400 instruction-cache misses a page, no function
# above 1-2 % of the time), which GCC lays out and inlines better when it knows which branches and
# calls are hot. With the profile of a page-load training (bench/pgo_training.cpp) a page load in
# process takes 12-17 % less time (page_load_bench) and the server 11-20 % less CPU per page
# (palvar_load at 100 connections; 14 % fewer instructions per page under cachegrind). The cost is
# build time: two builds that ccache cannot cache (below) and a training run of a few seconds.
#
#   PALVAR_PGO=GENERATE  an instrumented build: its programs add their counts to the profile in
#                        <build folder>/pgo-profile when they end; its target pgo_profile runs
#                        the training (bench/pgo_training.cpp) there.
#   PALVAR_PGO=USE       optimises with the profile in PALVAR_PGO_DIR (an instrumented build's
#                        pgo-profile folder).
#
# The two builds are in different folders: -fprofile-prefix-path names each object's counts by
# its path below the build folder, so both builds find the same files.
set(PALVAR_PGO OFF CACHE STRING "Profile-guided optimisation: OFF, GENERATE or USE")
set_property(CACHE PALVAR_PGO PROPERTY STRINGS OFF GENERATE USE)
set(PALVAR_PGO_DIR "" CACHE PATH "PALVAR_PGO=USE: the profile folder of an instrumented build")

if(NOT PALVAR_PGO MATCHES "^(OFF|GENERATE|USE)$")
  message(FATAL_ERROR "PALVAR_PGO must be OFF, GENERATE or USE, not ${PALVAR_PGO}")
endif()
if(NOT PALVAR_PGO STREQUAL "OFF" AND (PALVAR_SANITIZE OR PALVAR_TSAN OR PALVAR_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  message(FATAL_ERROR "PALVAR_PGO is for the GCC Release build, without sanitizers")
endif()

if(PALVAR_PGO STREQUAL "GENERATE")
  set(PALVAR_PGO_PROFILE ${PROJECT_BINARY_DIR}/pgo-profile)
  # Atomic counter updates: the server counts on several threads at once, and counts lost between
  # them would give GCC an inconsistent profile.
  add_compile_options(-fprofile-generate=${PALVAR_PGO_PROFILE} -fprofile-update=prefer-atomic
                      -fprofile-prefix-path=${PROJECT_BINARY_DIR})
  add_link_options(-fprofile-generate=${PALVAR_PGO_PROFILE})
elseif(PALVAR_PGO STREQUAL "USE")
  if(NOT PALVAR_PGO_DIR)
    message(FATAL_ERROR "PALVAR_PGO=USE needs PALVAR_PGO_DIR, the profile folder of an instrumented build")
  endif()
  set(PALVAR_PGO_PROFILE ${PALVAR_PGO_DIR})
  # -fprofile-partial-training: code the training never ran (other apps' paths, the benchmarks'
  # own loops) is optimised as without a profile rather than for size.
  # -Wno-missing-profile: sources the training never reached have no counts (most tools).
  # -Wno-coverage-mismatch: a source changed since the training (built here by hand, without
  # the Makefile's retraining) keeps its new code; GCC drops only that function's stale counts.
  add_compile_options(-fprofile-use=${PALVAR_PGO_PROFILE} -fprofile-prefix-path=${PROJECT_BINARY_DIR}
                      -fprofile-partial-training -Wno-missing-profile -Wno-coverage-mismatch)
endif()
if(NOT PALVAR_PGO STREQUAL "OFF")
  # ccache (4.7) does not cache compiles with these options (-fprofile-update, -fprofile-prefix-path
  # and -fprofile-partial-training are unknown to it): both builds compile every source afresh.
  set(CMAKE_CXX_COMPILER_LAUNCHER "")
endif()

# In the instrumented build, the target pgo_profile: a fresh profile from a training run of the
# instrumented palvar serve, made again whenever palvar or the training program is relinked.
function(palvar_pgo_training)
  if(NOT PALVAR_PGO STREQUAL "GENERATE")
    return()
  endif()
  add_executable(palvar_pgo_training ${PROJECT_SOURCE_DIR}/bench/pgo_training.cpp)
  target_include_directories(palvar_pgo_training PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_compile_options(palvar_pgo_training PRIVATE ${PALVAR_WARNINGS})
  target_link_libraries(palvar_pgo_training PRIVATE Boost::headers)
  add_custom_command(
    OUTPUT ${PALVAR_PGO_PROFILE}/trained
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PALVAR_PGO_PROFILE}
    COMMAND palvar_pgo_training $<TARGET_FILE:palvar> ${PROJECT_SOURCE_DIR}/examples/demo
    COMMAND ${CMAKE_COMMAND} -E touch ${PALVAR_PGO_PROFILE}/trained
    DEPENDS palvar palvar_pgo_training
    COMMENT "Training the instrumented palvar for the profile-guided build"
    VERBATIM)
  add_custom_target(pgo_profile DEPENDS ${PALVAR_PGO_PROFILE}/trained)
endfunction()

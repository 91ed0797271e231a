# kelpo_module(<name> SOURCES ... DEPS ...): one static library per backend module,
# linked as kelpo::<name>, with the backend root on the include path so headers
# are included as "backend/internal/<module>/<file>.h".
function(kelpo_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kelpo_${name} STATIC ${ARG_SOURCES})
  add_library(kelpo::${name} ALIAS kelpo_${name})
  target_include_directories(kelpo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kelpo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kelpo_test(<name> SOURCES ... DEPS ...): one GoogleTest binary whose cases are
# registered with CTest one by one (discovered when ctest runs, not at build time).
function(kelpo_test name)
  if(NOT KELPO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()

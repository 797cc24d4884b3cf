# wvl_discover_tests(<program> [TEST_FILTER <filter>] [SHARDS <n>]
#                    [DISCOVERY_TIMEOUT <s>] [PROPERTIES <name> <value>...])
#
# The suite gives every GoogleTest test a ctest entry of its own, in a process
# of its own (gtest_discover_tests). The sanitizer trees set
# WVL_TEST_SHARDS=ON instead: there a process start costs a third of a CPU
# second (shadow memory, the leak check at exit), more than most tests, so
# each program runs as <n> shards (default 1) (GoogleTest's own sharding), each shard one
# process running its share of the tests in turn. Every test still runs; a
# failure names the shard, whose output names the test.
option(WVL_TEST_SHARDS "Run each test program as a few shard processes instead of a process per test" OFF)

function(wvl_discover_tests program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_FILTER;SHARDS;DISCOVERY_TIMEOUT" "PROPERTIES")
  if(NOT WVL_TEST_SHARDS)
    set(forward)
    foreach(key TEST_FILTER DISCOVERY_TIMEOUT)
      if(DEFINED arg_${key})
        list(APPEND forward ${key} "${arg_${key}}")
      endif()
    endforeach()
    if(arg_PROPERTIES)
      list(APPEND forward PROPERTIES ${arg_PROPERTIES})
    endif()
    gtest_discover_tests(${program} ${forward})
    return()
  endif()

  # The properties, with ENVIRONMENT kept aside to add the shard's own and
  # TIMEOUT dropped: a shard runs many tests.
  set(environment)
  set(properties)
  list(LENGTH arg_PROPERTIES count)
  set(i 0)
  while(i LESS count)
    list(GET arg_PROPERTIES ${i} key)
    math(EXPR next "${i} + 1")
    list(GET arg_PROPERTIES ${next} value)
    if(key STREQUAL "ENVIRONMENT")
      list(APPEND environment "${value}")
    elseif(NOT key STREQUAL "TIMEOUT")
      list(APPEND properties ${key} "${value}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()

  set(shards 1)
  if(arg_SHARDS)
    set(shards ${arg_SHARDS})
  endif()
  set(name ${program})
  # The target's name, not its path: ctest then runs it through
  # CMAKE_CROSSCOMPILING_EMULATOR (Wine) in a cross build.
  set(command ${program})
  if(DEFINED arg_TEST_FILTER)
    # A second call for the same program (another filter) needs other names.
    # "Suite.*" names the shards after the suite, "-Suite.*" after the rest.
    if(arg_TEST_FILTER MATCHES "^-")
      string(APPEND name "_rest")
    else()
      string(REGEX REPLACE "[.*:].*" "" suite "${arg_TEST_FILTER}")
      string(APPEND name "_${suite}")
    endif()
    list(APPEND command "--gtest_filter=${arg_TEST_FILTER}")
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(shard_environment ${environment} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${index})
    add_test(NAME ${name}_shard_${index} COMMAND ${command})
    set_tests_properties(${name}_shard_${index} PROPERTIES ${properties} TIMEOUT 900
      ENVIRONMENT "${shard_environment}")
  endforeach()
endfunction()

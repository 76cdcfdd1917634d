# How a suite says what it needs (tests/README.md has the whole convention).
#
# Every test carries one kind, as a CTest label:
#
#   unit      our code inside the test process, and nothing from outside
#   command   our programs (tintpick and its codecs, the validator) run as a
#             user runs them; the test process only makes inputs, starts them
#             and checks what they wrote, so it is built without sanitizers
#   python    the Python package under pytest
#   realtool  a real outside program hosting or driving our code: ffmpeg,
#             GStreamer, melt, an editor, Slurm, a browser
#   install   an install of the whole build
#   docs      the documents against the whole build: links, --help texts,
#             their examples run as written
#   fuzz      a fuzz target: its seeds replayed, a short mutation run
#
# and, beside it, `slow` with a COST when one of its tests takes more than
# 10 seconds on 2 cores in the release build, so that CTest starts it first.
#
# Each kind has a target, tests_<kind>, that builds its suites and what they
# run. A preset builds the kinds its test preset runs (CMakePresets.json):
# release all of them; asan unit, command and python; fuzz unit and fuzz;
# tsan unit and command.

set(TINTPICK_TEST_KINDS unit command python realtool install docs fuzz)
foreach(kind ${TINTPICK_TEST_KINDS})
  add_custom_target(tests_${kind})
endforeach()

function(_tintpick_check_kind kind)
  if(NOT kind IN_LIST TINTPICK_TEST_KINDS)
    message(FATAL_ERROR "'${kind}' is no kind of test; one of: ${TINTPICK_TEST_KINDS} "
                        "(tests/README.md)")
  endif()
endfunction()

# tintpick_gtest(<target> <kind> [SLOW <seconds>] [<gtest_discover_tests options>...])
#
# <target>'s GoogleTest cases as CTest tests of <kind> (and slow, with COST
# <seconds>, when SLOW is given), <target> built by tests_<kind>. Options
# other than SLOW go to gtest_discover_tests (PROPERTIES, DISCOVERY_MODE...);
# DISCOVERY_TIMEOUT is 30 seconds unless given.
function(tintpick_gtest target kind)
  _tintpick_check_kind(${kind})
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SLOW;DISCOVERY_TIMEOUT" "")
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 30)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT}
                       TEST_LIST ${target}_TESTS ${arg_UNPARSED_ARGUMENTS})
  # gtest_discover_tests passes property values on as single words, so a
  # list of labels is set here, on the tests it found, after they are read.
  set(labels ${kind})
  set(cost "")
  if(arg_SLOW)
    list(APPEND labels slow)
    set(cost " COST ${arg_SLOW}")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"${cost})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  add_dependencies(tests_${kind} ${target})
  if(kind STREQUAL "command")
    _tintpick_uninstrumented(${target})
  endif()
endfunction()

# tintpick_tests(<kind> TESTS <test>... [NEEDS <target>...] [SLOW <seconds>])
#
# Tests added with add_test, as tests of <kind> (and slow, with COST
# <seconds>, when SLOW is given); tests_<kind> builds the NEEDS targets,
# which the tests run.
function(tintpick_tests kind)
  _tintpick_check_kind(${kind})
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SLOW" "TESTS;NEEDS")
  set(labels ${kind})
  if(arg_SLOW)
    list(APPEND labels slow)
    set_tests_properties(${arg_TESTS} PROPERTIES COST ${arg_SLOW})
  endif()
  set_tests_properties(${arg_TESTS} PROPERTIES LABELS "${labels}")
  foreach(test ${arg_TESTS})
    set_property(GLOBAL APPEND PROPERTY TINTPICK_KINDED_TESTS "${CMAKE_CURRENT_SOURCE_DIR}:${test}")
  endforeach()
  if(arg_NEEDS)
    add_dependencies(tests_${kind} ${arg_NEEDS})
  endif()
endfunction()

# A test process that holds none of our code but the test's own is built
# without the sanitizers (which otherwise triple its compile time), at the
# optimisation of the build. It still links their runtimes, which the
# libraries it shares with the instrumented tests (test_run_process) call.
function(_tintpick_uninstrumented target)
  if(TINTPICK_SANITIZED)
    target_compile_options(${target} PRIVATE -fno-sanitize=all -g0)
  endif()
endfunction()

# Every test in tests/ has a kind: one without would run in the release
# build alone and silently leave the sanitizer runs. Checked once all of
# tests/ is read.
function(_tintpick_check_every_test_has_a_kind dir)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(kinded GLOBAL PROPERTY TINTPICK_KINDED_TESTS)
  foreach(test ${tests})
    if(NOT "${dir}:${test}" IN_LIST kinded)
      message(FATAL_ERROR "test ${test} (${dir}) has no kind: give it one with "
                          "tintpick_tests(<kind> TESTS ${test} ...) (tests/README.md)")
    endif()
  endforeach()
  # GoogleTest suites: each include of discovered tests has its labels.
  get_property(includes DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES)
  foreach(include ${includes})
    if(include MATCHES "/([^/]+)_include\\.cmake$")
      string(REGEX REPLACE "\\[[0-9]+\\]$" "" target "${CMAKE_MATCH_1}")
      get_filename_component(folder ${include} DIRECTORY)
      if(NOT "${folder}/${target}_labels.cmake" IN_LIST includes)
        message(FATAL_ERROR "the GoogleTest suite ${target} (${dir}) has no kind: discover "
                            "it with tintpick_gtest(${target} <kind> ...) (tests/README.md)")
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tintpick_check_every_test_has_a_kind(${sub})
  endforeach()
endfunction()

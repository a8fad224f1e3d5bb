# The Windows build's tests: cross-built with the programs and run under Wine through CMake's
# cross-compiling emulator (cmake/mingw-w64-x86_64.cmake). The cases that ask a Python oracle, or
# exercise POSIX facilities (permissions, signals, symbolic links, /proc), run in the Linux build only.
find_package(GTest CONFIG REQUIRED)
add_library(test_support STATIC tests/support/test_support.cpp tests/support/test_support_windows.cpp)
target_include_directories(test_support PUBLIC tests)
target_link_libraries(test_support PUBLIC core GTest::gtest)
target_compile_definitions(test_support PUBLIC
  OSKEL_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
  OSKEL_SCAN_EXE="$<TARGET_FILE:oskel-scan>"
  OSKEL_EXE="$<TARGET_FILE:oskel>")

# add_windows_test(<layer> <name> [EXCLUDE <Suite.Case pattern>...]): one CTest test per program,
# since every start of Wine costs most of a second.
function(add_windows_test layer name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
  string(REPLACE "/" "_" prefix ${layer})
  string(REGEX REPLACE "/.*" "" library ${layer})
  if(library STREQUAL "cli")
    set(library cli_invoicing)
  endif()
  set(target ${prefix}_${name}_test)
  add_executable(${target} tests/${layer}/${name}_test.cpp)
  target_link_libraries(${target} PRIVATE ${library} test_support GTest::gtest_main GTest::gmock)
  set(filter "*")
  if(arg_EXCLUDE)
    list(JOIN arg_EXCLUDE ":" excluded)
    set(filter "*-${excluded}")
  endif()
  add_test(NAME windows.${target} COMMAND ${target} --gtest_filter=${filter})
endfunction()

add_windows_test(core json)
add_windows_test(core json_text)
add_windows_test(core text)
add_windows_test(core models)
add_windows_test(core datetime)
add_windows_test(core rounding)
add_windows_test(core platform)
add_windows_test(core logger)
add_windows_test(core config)
add_windows_test(core validate)
add_windows_test(core resources)
add_windows_test(probe activity)
add_windows_test(probe assessment)
add_windows_test(probe cadence)
add_windows_test(probe classifier)
add_windows_test(probe customer_pages)
add_windows_test(probe excel)
add_windows_test(probe filesystem)
add_windows_test(probe findings_document)
add_windows_test(probe html_safety)
add_windows_test(probe installed_software)
add_windows_test(probe opportunities)
add_windows_test(probe pipeline)
add_windows_test(probe redaction)
add_windows_test(probe savings)
add_windows_test(probe scanner)
add_windows_test(probe schema_comparison)
add_windows_test(probe shareable_header)
add_windows_test(probe sheet_profiler)
add_windows_test(probe summaries)
add_windows_test(probe tree)
add_windows_test(probe value_model)
add_windows_test(probe/readers csv)
add_windows_test(probe/readers dates)
add_windows_test(probe/readers regular_file)
add_windows_test(probe/readers value_tests)
add_windows_test(probe/readers xlsx)
add_windows_test(cli output)
add_windows_test(cli command_line)
add_windows_test(cli scan_command)

# The Windows scan under Wine against the Linux scan of the same tree (test.sh builds both).
set(OSKEL_LINUX_SCAN_EXE "${CMAKE_SOURCE_DIR}/build/oskel-scan" CACHE FILEPATH
    "The Linux oskel-scan whose report the Windows build must match")
add_test(NAME windows.ScanMatchesLinux
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/windows/scan_matches_linux.py ${OSKEL_LINUX_SCAN_EXE}
                 $<TARGET_FILE:oskel-scan> ${CMAKE_CROSSCOMPILING_EMULATOR})

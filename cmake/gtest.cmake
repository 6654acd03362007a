# hook_chain_gtest(<target> SOURCES <file>... [LIBRARIES <library>...] LABELS <label>...
#                  [PROPERTIES <name> <value>...])
# A GoogleTest program: <target> built from SOURCES, linked with LIBRARIES and GoogleTest's own
# main, and its cases registered with CTest, each carrying every label given. The labels are set
# after discovery: CMake 3.25's discovery script splits a list-valued property, which would keep
# the first label only.
function(hook_chain_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES;LABELS;PROPERTIES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hook_chain_gtest(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "hook_chain_gtest(${target}): name its SOURCES")
  endif()
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "hook_chain_gtest(${target}): name at least one label, so that "
                        "`ctest -L` can select its tests")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)

  set(list_name ${target}_discovered_tests)
  set(discover_arguments TEST_LIST ${list_name} DISCOVERY_TIMEOUT 30)
  if(ARG_PROPERTIES)
    list(APPEND discover_arguments PROPERTIES ${ARG_PROPERTIES})
  endif()
  gtest_discover_tests(${target} ${discover_arguments})
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_script}
       "if(${list_name})\n"
       "  set_tests_properties(\${${list_name}} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

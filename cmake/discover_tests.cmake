# hook_chain_discover_tests(<target> LABELS <label>... [PROPERTIES <name> <value>...])
# Registers the GoogleTest cases of <target> with CTest, with every label given. The labels are
# set after discovery: CMake 3.25's discovery script splits a list-valued property, which would
# keep the first label only.
function(hook_chain_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "LABELS;PROPERTIES")
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "hook_chain_discover_tests(${target}): name at least one label, so that "
                        "`ctest -L` can select its tests")
  endif()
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

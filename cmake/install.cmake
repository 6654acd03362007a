# What `cmake --install` puts where, and under which names. A suite that runs the reference vek
# is installed as hook_chain_reference, with that vek in libexec/hook_chain/ (off the command
# search path, so it never shadows a system vek), and its package is hook-chain-reference; a
# suite built against a vek named by path is installed as hook_chain, package hook-chain. So the
# two never claim the same file, and a suite's name says whether it tests a vek of your own.
if(HOOK_CHAIN_SUITE_PRODUCT_TARGET STREQUAL "hook_chain_vek")
  set(HOOK_CHAIN_PROGRAM_SUFFIX _reference)
  set(HOOK_CHAIN_PACKAGE_NAME hook-chain-reference)
else()
  set(HOOK_CHAIN_PROGRAM_SUFFIX "")
  set(HOOK_CHAIN_PACKAGE_NAME hook-chain)
endif()
include(GNUInstallDirs)
# Docs go where Debian looks for the package's: /usr/share/doc/<package>.
set(hook_chain_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${HOOK_CHAIN_PACKAGE_NAME})
include(${CMAKE_CURRENT_LIST_DIR}/installed_program.cmake)

set(hook_chain_suite_description "hook-chain integration suite for vek")
set(hook_chain_explore_description "concurrent histories of vek runs against its hook contract")
if(HOOK_CHAIN_SUITE_PRODUCT_TARGET STREQUAL "hook_chain_vek")
  # The build tree's suite runs the build tree's vek by its absolute path. The installed suite
  # cannot know that path when it is built: the prefix is chosen when installing (--prefix,
  # DESTDIR, CPack's /usr). So a second build of the suite is installed, with the bundled vek's
  # place relative to its own fixed instead, which it resolves against /proc/self/exe.
  foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBEXECDIR)
    if(IS_ABSOLUTE "${${dir}}")
      message(FATAL_ERROR "${dir} must be relative to the prefix, so that the installed suite "
                          "finds the bundled vek wherever the tree is installed")
    endif()
  endforeach()
  file(RELATIVE_PATH hook_chain_installed_vek "/prefix/${CMAKE_INSTALL_BINDIR}"
       "/prefix/${CMAKE_INSTALL_LIBEXECDIR}/hook_chain/vek")
  set(HOOK_CHAIN_INSTALLED_VEK ${CMAKE_INSTALL_LIBEXECDIR}/hook_chain/vek)
  set(HOOK_CHAIN_SUITE_NAME hook_chain_reference)
  set(HOOK_CHAIN_EXPLORE_NAME hook_chain_explore_reference)

  add_executable(hook_chain_relocatable ${PROJECT_SOURCE_DIR}/tests/hook_chain.cpp
                 ${PROJECT_SOURCE_DIR}/tests/support/relocated_product_path.cpp)
  target_link_libraries(hook_chain_relocatable PRIVATE hook_chain_scenarios hook_chain_support)
  target_compile_definitions(hook_chain_relocatable PRIVATE
                             "HOOK_CHAIN_PRODUCT_RELATIVE_PATH=\"${hook_chain_installed_vek}\"")
  hook_chain_link_static_runtime(hook_chain_relocatable)
  set_target_properties(hook_chain_relocatable PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/relocatable)
  hook_chain_install_program(hook_chain_relocatable hook_chain_reference
                             "${hook_chain_suite_description}, against the reference vek" suite)

  # The explorer the same way, beside the suite.
  add_executable(hook_chain_explore_relocatable ${PROJECT_SOURCE_DIR}/explore/main.cpp
                 ${PROJECT_SOURCE_DIR}/tests/support/relocated_product_path.cpp)
  target_link_libraries(hook_chain_explore_relocatable PRIVATE hook_chain_explore_lib)
  target_compile_definitions(hook_chain_explore_relocatable PRIVATE
                             "HOOK_CHAIN_PRODUCT_RELATIVE_PATH=\"${hook_chain_installed_vek}\"")
  hook_chain_link_static_runtime(hook_chain_explore_relocatable)
  set_target_properties(hook_chain_explore_relocatable PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/relocatable)
  hook_chain_install_program(hook_chain_explore_relocatable hook_chain_explore_reference
                             "${hook_chain_explore_description}, against the reference vek" explore)

  add_dependencies(hook_chain_installed_programs hook_chain_vek)
  install(TARGETS hook_chain_vek RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/hook_chain)
  hook_chain_install_strip(${CMAKE_INSTALL_LIBEXECDIR}/hook_chain/vek)
else()
  # A vek named by path or by target is run where it is: the suite installs as it was built.
  # (A target's file is known only when building; its man page names the build tree's path.)
  set(HOOK_CHAIN_INSTALLED_VEK "${HOOK_CHAIN_SUITE_PRODUCT}")
  set(HOOK_CHAIN_SUITE_NAME hook_chain)
  set(HOOK_CHAIN_EXPLORE_NAME hook_chain_explore)
  hook_chain_install_program(hook_chain hook_chain "${hook_chain_suite_description}" suite)
  hook_chain_install_program(hook_chain_explore hook_chain_explore
                             "${hook_chain_explore_description}" explore)
endif()

# The docs: what each scenario requires of vek (README), beside it in docs/ what the README links
# to (the reports, the design, the performance), the licence in Debian's copyright format and the
# changelog Debian wants beside them.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${hook_chain_docdir})
install(FILES ${PROJECT_SOURCE_DIR}/docs/reports.md ${PROJECT_SOURCE_DIR}/docs/design.md
        ${PROJECT_SOURCE_DIR}/docs/performance.md DESTINATION ${hook_chain_docdir}/docs)
set(HOOK_CHAIN_PACKAGE_MAINTAINER "hook_chain developers <hook-chain@lists.example.org>"
    CACHE STRING "Maintainer of the Debian package and author of its changelog: name <address>")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
               @ONLY)
set(hook_chain_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${hook_chain_changelog}
  COMMAND ${HOOK_CHAIN_GZIP} -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(hook_chain_changelog ALL DEPENDS ${hook_chain_changelog})
add_dependencies(hook_chain_installed_programs hook_chain_changelog)
install(FILES ${hook_chain_changelog} DESTINATION ${hook_chain_docdir})

# What `cmake --install` puts where: the suite in bin/, the bundled vek in libexec/hook_chain/
# (off the command search path, so it never shadows a system vek), the README in the doc folder.
include(GNUInstallDirs)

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

  add_executable(hook_chain_relocatable ${PROJECT_SOURCE_DIR}/tests/hook_chain.cpp
                 ${PROJECT_SOURCE_DIR}/tests/support/relocated_product_path.cpp)
  target_link_libraries(hook_chain_relocatable PRIVATE hook_chain_scenarios hook_chain_support)
  target_compile_definitions(hook_chain_relocatable PRIVATE
                             "HOOK_CHAIN_PRODUCT_RELATIVE_PATH=\"${hook_chain_installed_vek}\"")
  hook_chain_link_static_runtime(hook_chain_relocatable)
  # Not OUTPUT_NAME hook_chain: in this directory Ninja would then alias the name `hook_chain` to
  # this program, and `cmake --build --target hook_chain` would build it instead of the suite.
  set_target_properties(hook_chain_relocatable PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/relocatable)

  # The explorer the same way, beside the suite.
  add_executable(hook_chain_explore_relocatable ${PROJECT_SOURCE_DIR}/explore/main.cpp
                 ${PROJECT_SOURCE_DIR}/tests/support/relocated_product_path.cpp)
  target_link_libraries(hook_chain_explore_relocatable PRIVATE hook_chain_explore_lib)
  target_compile_definitions(hook_chain_explore_relocatable PRIVATE
                             "HOOK_CHAIN_PRODUCT_RELATIVE_PATH=\"${hook_chain_installed_vek}\"")
  hook_chain_link_static_runtime(hook_chain_explore_relocatable)
  set_target_properties(hook_chain_explore_relocatable PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/relocatable)

  set(hook_chain_installed_programs hook_chain_relocatable hook_chain_explore_relocatable
      hook_chain_vek)
  install(PROGRAMS $<TARGET_FILE:hook_chain_relocatable> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME hook_chain)
  install(PROGRAMS $<TARGET_FILE:hook_chain_explore_relocatable>
          DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME hook_chain_explore)
  install(TARGETS hook_chain_vek RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/hook_chain)
else()
  # A vek named by path or by target is run where it is: the suite installs as it was built.
  set(hook_chain_installed_programs hook_chain hook_chain_explore)
  install(TARGETS hook_chain hook_chain_explore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# What installing needs built, and no more (scripts/build-deb.sh, scripts/check-install.sh).
add_custom_target(hook_chain_installed_programs)
add_dependencies(hook_chain_installed_programs ${hook_chain_installed_programs})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

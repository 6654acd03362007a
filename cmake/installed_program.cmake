# Installed programs: each in bin/ under the name it is installed as, stripped when installing
# with stripping (`cmake --install --strip`, CPack's packages), with a man page that help2man
# makes from its --help when installing, so that the page never drifts from the program and
# names the paths of the prefix it is installed to.

find_program(HOOK_CHAIN_HELP2MAN help2man)
find_program(HOOK_CHAIN_GZIP gzip REQUIRED)
if(HOOK_CHAIN_HELP2MAN)
  message(STATUS "hook_chain: man pages made by ${HOOK_CHAIN_HELP2MAN}")
else()
  message(STATUS "hook_chain: no help2man, so no man pages are installed "
                 "(Debian: apt-get install help2man)")
endif()

# What installing needs built, and no more (scripts/build-deb.sh, scripts/check-install.sh).
add_custom_target(hook_chain_installed_programs)

# hook_chain_install_strip(<path relative to the prefix>)
# When installing with stripping: strips the installed program as Debian's dh_strip does, the
# compiler's .comment and the .note section included, which CMake's own stripping keeps.
# install(PROGRAMS) is never stripped by CMake itself; install(TARGETS) is, without those two.
function(hook_chain_install_strip relative_path)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${relative_path}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endfunction()

# hook_chain_install_program(<target> <installed name> <one-line description> <page>)
# <page>: suite or explore, the template of the man page's own sections (packaging/man/).
# Needs HOOK_CHAIN_INSTALLED_VEK (the vek the programs run: absolute, or relative to the prefix),
# hook_chain_docdir, HOOK_CHAIN_SUITE_NAME and HOOK_CHAIN_EXPLORE_NAME set by the caller.
function(hook_chain_install_program target name description page)
  add_dependencies(hook_chain_installed_programs ${target})
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
  hook_chain_install_strip(${CMAKE_INSTALL_BINDIR}/${name})

  if(NOT HOOK_CHAIN_HELP2MAN)
    return()
  endif()
  # Made when installing, once the prefix is known (--prefix, CPack's /usr), so that the paths
  # the page names are those of the installed tree.
  set(page_file ${PROJECT_BINARY_DIR}/man/${name}.1.gz)
  install(CODE "
    file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/man\")
    execute_process(
      COMMAND \"${CMAKE_COMMAND}\" -D \"HELP2MAN=${HOOK_CHAIN_HELP2MAN}\" -D \"GZIP=${HOOK_CHAIN_GZIP}\"
              -D \"PROGRAM=$<TARGET_FILE:${target}>\" -D NAME=${name}
              -D \"DESCRIPTION=${description}\" -D VERSION=${PROJECT_VERSION}
              -D \"PREFIX=\${CMAKE_INSTALL_PREFIX}\" -D BINDIR=${CMAKE_INSTALL_BINDIR}
              -D \"TEMPLATE=${PROJECT_SOURCE_DIR}/packaging/man/${page}.h2m.in\"
              -D \"VEK_FILE=${HOOK_CHAIN_INSTALLED_VEK}\" -D \"DOCDIR=${hook_chain_docdir}\"
              -D SUITE_NAME=${HOOK_CHAIN_SUITE_NAME} -D EXPLORE_NAME=${HOOK_CHAIN_EXPLORE_NAME}
              -D \"STAGE=${PROJECT_BINARY_DIR}/man/stage-${name}\" -D \"OUTPUT=${page_file}\"
              -P \"${PROJECT_SOURCE_DIR}/cmake/man_page.cmake\"
      COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\" TYPE FILE
         FILES \"${page_file}\")")
endfunction()

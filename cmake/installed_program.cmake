# Installed programs: each in bin/ under the name it is installed as, stripped when installing
# with stripping (`cmake --install --strip`, CPack's packages), with a man page that help2man
# makes from its --help at build time, so that the page never drifts from the program.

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

# hook_chain_install_program(<target> <installed name> <one-line description>)
function(hook_chain_install_program target name description)
  add_dependencies(hook_chain_installed_programs ${target})
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
  # install(PROGRAMS) is never stripped by CMake itself, only install(TARGETS) is.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")

  if(NOT HOOK_CHAIN_HELP2MAN)
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${name}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -D HELP2MAN=${HOOK_CHAIN_HELP2MAN} -D GZIP=${HOOK_CHAIN_GZIP}
            -D PROGRAM=$<TARGET_FILE:${target}> -D NAME=${name} -D DESCRIPTION=${description}
            -D VERSION=${PROJECT_VERSION} -D PREFIX=${CMAKE_INSTALL_PREFIX}
            -D BINDIR=${CMAKE_INSTALL_BINDIR} -D STAGE=${PROJECT_BINARY_DIR}/man/stage-${name}
            -D OUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Making the man page of ${name} from its --help"
    VERBATIM)
  add_custom_target(${name}_man_page ALL DEPENDS ${page})
  add_dependencies(hook_chain_installed_programs ${name}_man_page)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

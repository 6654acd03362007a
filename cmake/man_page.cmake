# cmake -P script, run when installing (see installed_program.cmake): the man page of an installed
# program, from its --help and a template of the sections --help does not give (DESCRIPTION,
# EXIT STATUS, FILES, SEE ALSO). It runs when the prefix is known, so every path the page names
# is where the program is installed. The program runs from a copy at the place it is installed
# to, relative to a stage directory, so that the paths its help names (a vek found beside it)
# read as installed once the stage is replaced by the prefix.
#   VEK_FILE, DOCDIR: relative to the prefix unless absolute.
foreach(variable HELP2MAN GZIP PROGRAM NAME DESCRIPTION VERSION PREFIX BINDIR STAGE OUTPUT TEMPLATE
                 VEK_FILE DOCDIR SUITE_NAME EXPLORE_NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "man_page.cmake: ${variable} is not set")
  endif()
endforeach()

foreach(variable VEK_FILE DOCDIR)
  if(NOT IS_ABSOLUTE "${${variable}}")
    set(${variable} "${PREFIX}/${${variable}}")
  endif()
endforeach()
set(VEK "${VEK_FILE}")

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/${BINDIR})
file(COPY_FILE ${PROGRAM} ${STAGE}/${BINDIR}/${NAME})
configure_file(${TEMPLATE} ${STAGE}/include.h2m @ONLY)
# Run by its bare name, found on PATH, so that the usage line reads as a user types it; without
# the installer's own HOOK_CHAIN_VEK, which would change the vek that --help names.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=HOOK_CHAIN_VEK "PATH=${STAGE}/${BINDIR}:$ENV{PATH}"
          ${HELP2MAN} --no-info --version-string=${VERSION} --name=${DESCRIPTION}
          --include=${STAGE}/include.h2m --output=${STAGE}/${NAME}.1 ${NAME}
  COMMAND_ERROR_IS_FATAL ANY)
file(READ ${STAGE}/${NAME}.1 page)
# help2man writes a hyphen as \- in the page.
string(REPLACE "-" "\\-" escaped_stage "${STAGE}")
string(REPLACE "-" "\\-" escaped_prefix "${PREFIX}")
string(REPLACE "${STAGE}" "${PREFIX}" page "${page}")
string(REPLACE "${escaped_stage}" "${escaped_prefix}" page "${page}")
file(WRITE ${STAGE}/${NAME}.1 "${page}")
execute_process(COMMAND ${GZIP} -9n --stdout ${STAGE}/${NAME}.1 OUTPUT_FILE ${OUTPUT}
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${STAGE})

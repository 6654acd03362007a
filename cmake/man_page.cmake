# cmake -P script: the man page of an installed program, from its --help (see
# installed_program.cmake). The program runs from a copy at the place it is installed to,
# relative to a stage directory, so that the paths its help names (a vek found beside it) read
# as installed once the stage is replaced by the prefix.
foreach(variable HELP2MAN GZIP PROGRAM NAME DESCRIPTION VERSION PREFIX BINDIR STAGE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "man_page.cmake: ${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/${BINDIR})
file(COPY_FILE ${PROGRAM} ${STAGE}/${BINDIR}/${NAME})
# Run by its bare name, found on PATH, so that the usage line reads as a user types it.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${STAGE}/${BINDIR}:$ENV{PATH}"
          ${HELP2MAN} --no-info --version-string=${VERSION} --name=${DESCRIPTION}
          --output=${STAGE}/${NAME}.1 ${NAME}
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

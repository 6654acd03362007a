# The Debian package (`cpack -G DEB` in a build tree; scripts/build-deb.sh): what
# cmake/install.cmake installs, under /usr, named after the vek its suite runs (install.cmake).
# Its run-time dependencies are read off the programs by dpkg-shlibdeps. Packages are built with
# HOOK_CHAIN_STATIC_RUNTIME off: Debian's policy forbids a convenience copy of SQLite in a program.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HOOK_CHAIN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HOOK_CHAIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HOOK_CHAIN_PACKAGE_MAINTAINER}")
if(HOOK_CHAIN_SUITE_PRODUCT_TARGET STREQUAL "hook_chain_vek")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "integration suite for vek, with the reference vek")
  set(hook_chain_package_product
      "This package holds the reference vek, off the command search path, and\n"
      "hook_chain_reference, the suite built against it: a way to try the suite\n"
      "on a machine without a vek. The package hook-chain tests /usr/bin/vek.")
else()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "integration suite for vek's hook commands")
  set(hook_chain_package_product
      "The suite, hook_chain, runs the vek at ${HOOK_CHAIN_SUITE_PRODUCT}.")
endif()
string(JOIN "" hook_chain_package_product ${hook_chain_package_product})
set(CPACK_PACKAGE_DESCRIPTION
    "The suite runs the hook commands of vek, a tool through which agents leave\n"
    "messages for one another, in throw-away home directories, and checks what\n"
    "they leave: exit status, output, marker files, the session cache and the\n"
    "SQLite spool. It reports as text, JSON lines or JUnit XML.\n"
    "${hook_chain_package_product}")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${HOOK_CHAIN_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

# The Debian package (`cpack -G DEB` in a release build tree; scripts/build-deb.sh): what
# cmake/install.cmake installs, under /usr. Its run-time dependencies are read off the programs
# by dpkg-shlibdeps: outside sanitizer builds libstdc++ and SQLite are linked in statically
# (cmake/static_runtime.cmake), which leaves the C library alone.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hook_chain)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "hook_chain developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hook-chain integration suite for vek")
if(HOOK_CHAIN_SUITE_PRODUCT_TARGET STREQUAL "hook_chain_vek")
  set(hook_chain_package_product "the reference vek that it installs off the command search path")
else()
  set(hook_chain_package_product "the vek at ${HOOK_CHAIN_SUITE_PRODUCT}")
endif()
set(CPACK_PACKAGE_DESCRIPTION "hook_chain runs vek's hook commands in throw-away homes and checks
what they leave: exit status, output, marker files, the session cache and the
SQLite spool. It runs ${hook_chain_package_product}.")
set(CPACK_STRIP_FILES ON)
# Debian package names take no underscores.
set(CPACK_DEBIAN_PACKAGE_NAME hook-chain)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

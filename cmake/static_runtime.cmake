# Programs the suite starts, and the suite itself, start many times per run. Resolving a shared
# libstdc++ and libsqlite3 at every start costs more than some of them do in all, so outside
# sanitizer builds they link both statically; only the C library stays shared (a fully static
# glibc warns about SQLite's use of dlopen).
find_library(HOOK_CHAIN_SQLITE3_ARCHIVE NAMES libsqlite3.a)
if(HOOK_CHAIN_STATIC_RUNTIME AND HOOK_CHAIN_SANITIZE STREQUAL "" AND HOOK_CHAIN_SQLITE3_ARCHIVE)
  set(HOOK_CHAIN_STATIC_RUNTIME_AVAILABLE TRUE)
else()
  set(HOOK_CHAIN_STATIC_RUNTIME_AVAILABLE FALSE)
endif()

# True in the program being linked when hook_chain_link_static_runtime was called for it.
set(hook_chain_static_program "$<BOOL:$<TARGET_PROPERTY:HOOK_CHAIN_STATIC_RUNTIME>>")

# What a library links for the SQLite wrapper: the wrapper with SQLite's own archive in programs
# that link statically, the wrapper with the shared SQLite elsewhere.
set(HOOK_CHAIN_SQLITE_WRAPPER
    "$<${hook_chain_static_program}:$<TARGET_FILE:hook_chain_sqlite_raii>>"
    "$<${hook_chain_static_program}:${HOOK_CHAIN_SQLITE3_ARCHIVE}>"
    "$<${hook_chain_static_program}:m>"
    "$<$<NOT:${hook_chain_static_program}>:hook_chain_sqlite_raii>")

# hook_chain_link_static_runtime(<target>): links <target> with a static libstdc++, libgcc and
# SQLite when the build allows it. <target> reaches SQLite through HOOK_CHAIN_SQLITE_WRAPPER.
function(hook_chain_link_static_runtime target)
  if(NOT HOOK_CHAIN_STATIC_RUNTIME_AVAILABLE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES HOOK_CHAIN_STATIC_RUNTIME ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  # A file path in the link line orders nothing by itself.
  add_dependencies(${target} hook_chain_sqlite_raii)
endfunction()

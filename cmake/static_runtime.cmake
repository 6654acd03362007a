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

# SQLite, as every target links it: its headers, and the library the program being linked
# chooses, SQLite's own archive in a program that links its runtime statically (see below), the
# shared library in any other. The choice is read off the program, not off the library that
# links SQLite, so one library serves both kinds of program.
set(hook_chain_static_program "$<BOOL:$<TARGET_PROPERTY:HOOK_CHAIN_STATIC_RUNTIME>>")
add_library(hook_chain_sqlite3 INTERFACE)
target_include_directories(hook_chain_sqlite3 INTERFACE
                           ${SQLite3_INCLUDE_DIRS})
target_link_libraries(hook_chain_sqlite3 INTERFACE
                      "$<${hook_chain_static_program}:${HOOK_CHAIN_SQLITE3_ARCHIVE};m>"
                      "$<$<NOT:${hook_chain_static_program}>:SQLite::SQLite3>")

# hook_chain_link_static_runtime(<target>): links the program <target> with a static libstdc++,
# libgcc and SQLite when the build allows it.
function(hook_chain_link_static_runtime target)
  if(NOT HOOK_CHAIN_STATIC_RUNTIME_AVAILABLE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES HOOK_CHAIN_STATIC_RUNTIME ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

# hook_chain_link_wholly_static(<target>): the same, and the C library too, for the programs that
# start most often: a wholly static program starts faster than an empty dynamic one and maps only
# the code it links. Its backtraces name its functions from its own symbol table.
function(hook_chain_link_wholly_static target)
  hook_chain_link_static_runtime(${target})
  if(HOOK_CHAIN_STATIC_RUNTIME_AVAILABLE)
    target_link_libraries(${target} PRIVATE hook_chain_no_dynamic_loading)
    target_link_options(${target} PRIVATE -static
                        LINKER:--wrap=dlopen,--wrap=dlsym,--wrap=dlclose,--wrap=dlerror)
  endif()
endfunction()

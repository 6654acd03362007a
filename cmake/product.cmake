# The vek the suite runs, worked out once for the whole build: an embedding project's
# HOOK_CHAIN_VEK_TARGET, else VEK_EXECUTABLE when given, else the bundled vek. The suite, the
# explorer and the benchmarks' floors all run it:
#   HOOK_CHAIN_SUITE_PRODUCT         its path, or a generator expression naming it
#   HOOK_CHAIN_SUITE_PRODUCT_TARGET  the target that builds it, empty for a vek named by path;
#                                    a program that runs it is built after it
# Configuring says which, so that a green run is never against a vek nobody meant.

# hook_chain_check_product_path(<path> <what>)
# settings.json holds the product's path as it is, unescaped (backslashes become slashes): a
# quotation mark or a control character in it would make the file invalid JSON, so such a path
# is refused when the project is configured.
function(hook_chain_check_product_path path what)
  set(reason "")
  string(FIND "${path}" "\"" quote)
  if(NOT quote EQUAL -1)
    set(reason "a quotation mark")
  endif()
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${path}" "${control}" at)
    if(NOT at EQUAL -1)
      set(reason "the control character ${code}")
    endif()
  endforeach()
  if(reason)
    message(FATAL_ERROR "${what} (${path}) holds ${reason}: the suite writes the product's path "
                        "into settings.json unescaped, where it would break the JSON. Use a path "
                        "without quotation marks or control characters.")
  endif()
endfunction()

if(HOOK_CHAIN_VEK_TARGET)
  set(HOOK_CHAIN_SUITE_PRODUCT "$<TARGET_FILE:${HOOK_CHAIN_VEK_TARGET}>")
  set(HOOK_CHAIN_SUITE_PRODUCT_TARGET "${HOOK_CHAIN_VEK_TARGET}")
  message(STATUS "hook_chain runs the vek built by target '${HOOK_CHAIN_VEK_TARGET}' "
                 "(from HOOK_CHAIN_VEK_TARGET)")
elseif(VEK_EXECUTABLE)
  # An untyped -DVEK_EXECUTABLE=rel/vek has been made absolute against the directory cmake ran in
  # already (the status line below names the result); a typed one (-DVEK_EXECUTABLE:FILEPATH=)
  # stays as given, and the suite, run from anywhere, would look for it under its working
  # directory.
  if(NOT IS_ABSOLUTE "${VEK_EXECUTABLE}")
    message(FATAL_ERROR "VEK_EXECUTABLE must be an absolute path, not '${VEK_EXECUTABLE}': the "
                        "suite starts it from whatever directory it runs in. From the directory "
                        "cmake ran in, that is -DVEK_EXECUTABLE=$ENV{PWD}/${VEK_EXECUTABLE}")
  endif()
  hook_chain_check_product_path("${VEK_EXECUTABLE}" "VEK_EXECUTABLE")
  set(HOOK_CHAIN_SUITE_PRODUCT "${VEK_EXECUTABLE}")
  set(HOOK_CHAIN_SUITE_PRODUCT_TARGET "")
  message(STATUS "hook_chain runs the vek at ${VEK_EXECUTABLE} (from VEK_EXECUTABLE)")
else()
  # vek/CMakeLists.txt builds it there, as target hook_chain_vek.
  hook_chain_check_product_path("${PROJECT_BINARY_DIR}/vek/vek" "the bundled vek's path")
  set(HOOK_CHAIN_SUITE_PRODUCT "$<TARGET_FILE:hook_chain_vek>")
  set(HOOK_CHAIN_SUITE_PRODUCT_TARGET hook_chain_vek)
  if(PROJECT_IS_TOP_LEVEL)
    set(hook_chain_bundled_why "neither VEK_EXECUTABLE nor HOOK_CHAIN_VEK_TARGET is set")
  else()
    set(hook_chain_bundled_why "HOOK_CHAIN_USE_BUNDLED_VEK is ON")
  endif()
  message(STATUS "hook_chain runs the bundled reference vek at ${PROJECT_BINARY_DIR}/vek/vek "
                 "(${hook_chain_bundled_why})")
endif()

# Warnings for every target of the project (not for third-party code).
add_compile_options(-Wall -Wextra -Wpedantic)
if(VORNIX_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12's flow analysis reports false "may be used uninitialized" warnings inside the standard
# library (std::regex, std::function) once the sanitizers instrument the code; keep them visible
# there but not fatal.
if(VORNIX_WERROR AND NOT VORNIX_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-error=maybe-uninitialized)
endif()

if(VORNIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VORNIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VORNIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORNIX_SANITIZE must be empty, 'address' or 'thread', not '${VORNIX_SANITIZE}'")
endif()

if(NOT VORNIX_SANITIZE STREQUAL "")
  # A sanitizer's report needs file and line in its stack traces, which line tables give; full
  # debug information costs a third more compile time on a machine of two cores.
  add_compile_options(-g1)
endif()

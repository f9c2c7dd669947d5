# Warning (and sanitizer) flags in one INTERFACE target that every target links.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(OSTREL_WERROR)
  target_compile_options(ostrel_warnings INTERFACE -Werror)
endif()
if(OSTREL_SANITIZE)
  target_compile_options(ostrel_warnings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(ostrel_warnings INTERFACE -fsanitize=address,undefined)
endif()

# Warning flags and sanitizer builds, in one place.
option(NORWEN_WERROR "Treat warnings as errors" OFF)
option(NORWEN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(NORWEN_TSAN "Build with ThreadSanitizer" OFF)

if(NORWEN_SANITIZE AND NORWEN_TSAN)
  message(FATAL_ERROR "NORWEN_SANITIZE and NORWEN_TSAN cannot be combined")
endif()

add_library(norwen_warnings INTERFACE)
target_compile_options(norwen_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                 $<$<BOOL:${NORWEN_WERROR}>:-Werror>)

if(NORWEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NORWEN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(NORWEN_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Coverage feedback from every library the fuzz targets call, not only
  # from the targets' own files.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

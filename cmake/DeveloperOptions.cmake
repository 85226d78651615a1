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
# GCC 12 misreads libstdc++'s own string code when it inlines it at -O2 and
# warns of overlapping copies that cannot happen (GCC bug 105329), for
# example on "d" + std::to_string(i).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(norwen_warnings INTERFACE -Wno-restrict)
endif()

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

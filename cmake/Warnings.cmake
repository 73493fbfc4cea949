# Every target of ours gets the same warning set; third-party headers are system includes.
add_library(korvalen_warnings INTERFACE)
target_compile_options(korvalen_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  -Wimplicit-fallthrough)
if(KORVALEN_WERROR)
  target_compile_options(korvalen_warnings INTERFACE -Werror)
  # g++ 12 at -O3 reports -Wrestrict inside libstdc++'s own std::string code (a known false
  # positive); it stays a warning there rather than failing optimised builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(korvalen_warnings INTERFACE -Wno-error=restrict)
  endif()
endif()

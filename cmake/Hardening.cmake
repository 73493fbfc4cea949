# Optimised builds are hardened as Debian hardens its packages (dpkg-buildflags): stack
# protection, and relocations read-only and bound at start. The sanitizer and fuzz builds bring
# their own instrumentation instead.
if(NOT KORVALEN_SANITIZE AND NOT KORVALEN_FUZZ)
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-fstack-protector-strong;-fstack-clash-protection;-fcf-protection>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# Optimised builds are hardened as Debian hardens its packages (dpkg-buildflags): checked buffer
# sizes in the C library's string and I/O calls, stack protection, and relocations read-only and
# bound at start. The sanitizer and fuzz builds bring their own instrumentation instead.
if(NOT KORVALEN_SANITIZE AND NOT KORVALEN_FUZZ)
  # The C library checks sizes only in optimised code: test programs, which korvalen_add_tests
  # compiles without optimisation (KORVALEN_UNOPTIMISED), go without the checks.
  add_compile_options(
    "$<$<AND:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,$<NOT:$<BOOL:$<TARGET_PROPERTY:KORVALEN_UNOPTIMISED>>>>:-D_FORTIFY_SOURCE=2>"
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-fstack-protector-strong;-fstack-clash-protection;-fcf-protection>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

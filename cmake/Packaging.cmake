# What the package holds is built by the target korvalen-installed and nothing else (no tests,
# no benchmarks): every program is installed through korvalen_install_programs, which also makes
# the target depend on it. The files installed from the source tree need no build.

add_custom_target(korvalen-installed)

# korvalen_install_programs(<destination> <targets...>)
function(korvalen_install_programs destination)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${destination})
  add_dependencies(korvalen-installed ${ARGN})
endfunction()

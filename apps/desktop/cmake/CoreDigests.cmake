# Reads the engine digest file a packager fills (config/core-digests.txt) by the rules the
# program reads it with (parse_core_digests): blank lines and lines starting with "#" are
# skipped; every other line is 64 lowercase hexadecimal digits, white space and one of the
# pinned release assets' names (sha256sum's "*" before a binary-mode name allowed), each asset
# once. A file that breaks them stops the configuration, naming the line: a build with it would
# refuse every engine download.
#
# korvalen_read_core_digests(<file> <mihomo version> <sing-box version> <out variable>) sets
# <out variable> to the file's text.
function(korvalen_read_core_digests file mihomo_version sing_box_version out)
  set(assets)
  foreach(system windows linux darwin)
    foreach(processor amd64 arm64)
      if(system STREQUAL "windows")
        set(mihomo_extension .zip)
        set(sing_box_extension .zip)
      else()
        set(mihomo_extension .gz)
        set(sing_box_extension .tar.gz)
      endif()
      list(APPEND assets
        "mihomo-${system}-${processor}-v${mihomo_version}${mihomo_extension}"
        "sing-box-${sing_box_version}-${system}-${processor}${sing_box_extension}")
    endforeach()
  endforeach()

  file(READ "${file}" text)
  # sha256sum writes no byte-order mark; an editor that adds one would make the first line read
  # as no digest.
  file(READ "${file}" start LIMIT 3 HEX)
  if(start STREQUAL "efbbbf")
    message(FATAL_ERROR "${file}:1: the file starts with a byte-order mark (U+FEFF); save it "
      "without one")
  endif()
  set(rest "${text}")
  set(line_number 0)
  set(seen)
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    if(end EQUAL -1)
      set(line "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${end} line)
      math(EXPR next "${end} + 1")
      string(SUBSTRING "${rest}" ${next} -1 rest)
    endif()
    math(EXPR line_number "${line_number} + 1")
    string(REGEX REPLACE "^[ \t\r]+" "" line "${line}")
    string(REGEX REPLACE "[ \t\r]+$" "" line "${line}")
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(where "${file}:${line_number}")
    set(malformed "${where}: expected 64 lowercase hexadecimal digits, white space and an asset name, as sha256sum writes them")
    if(NOT line MATCHES "^([0-9a-f]+)[ \t]+\\*?([^ \t\r].*)$")
      message(FATAL_ERROR "${malformed}")
    endif()
    set(name "${CMAKE_MATCH_2}")
    string(LENGTH "${CMAKE_MATCH_1}" digest_length)
    if(NOT digest_length EQUAL 64)
      message(FATAL_ERROR "${malformed}")
    endif()
    list(FIND assets "${name}" known)
    if(known EQUAL -1)
      message(FATAL_ERROR "${where}: ${name} is not one of the pinned assets "
        "(mihomo ${mihomo_version}, sing-box ${sing_box_version})")
    endif()
    list(FIND seen "${name}" again)
    if(NOT again EQUAL -1)
      message(FATAL_ERROR "${where}: a second digest for ${name}")
    endif()
    list(APPEND seen "${name}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

#pragma once

// The program the engine evaluates for one request: the user's script as the body of a function
// that is called at once and returns JSON.stringify of main(config):
//
//   JSON.stringify((function(){
//   <script>
//   return main(JSON.parse("<configuration JSON as a string literal>"));
//   })())

#include <string>
#include <string_view>

namespace korvalen::desktop {

std::string build_wrapper_program(std::string_view script, std::string_view config_json);

// `text` (UTF-8) as a double-quoted JavaScript string literal whose value is exactly `text`:
// backslash and double quote escaped; tab, carriage return, line feed and NUL as \t \r \n \0;
// other characters that do not print (controls, format characters, separators other than the
// space, surrogates, private-use and unassigned code points) as \u{hex}; everything else as it is.
std::string javascript_string_literal(std::string_view text);

}  // namespace korvalen::desktop

// libfyaml 0.7.12 leaks a buffer of its own when an unterminated single-quoted scalar full of
// escaped quotes meets the end of the input ("[x,"). Every fuzz target links this: only leaks
// inside libfyaml are forgiven.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so"; }

// GTK, GDK and WebKitGTK allocate process-lifetime state (type classes, the web context's IPC
// objects) that they never free, and so does GTK's font stack: Pango matches fonts on a thread
// of its own and fontconfig keeps its parsed configuration and patterns. korvalen-desktop links
// this in sanitizer builds: only leaks with one of these libraries on the allocating stack are
// forgiven.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libfontconfig.so\n";
}

// The system libraries are built without frame pointers: the fast unwinder stops inside them
// and the stack never reaches the library the suppressions name.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

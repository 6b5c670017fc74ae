// Built into ThreadSanitizer builds only.

// GLib's mutexes and condition variables are bare futexes that ThreadSanitizer cannot see, so
// memory that GLib's worker threads (D-Bus, file monitors) hand over under those locks looks
// raced. GLib is not instrumented, so its calls of intercepted functions (allocation, memset)
// are left unchecked; the agent's own state is touched on the main thread alone.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n";
}

// GLib's worker threads are still there at exit, which would otherwise make every run wait a
// second for races that its exit cannot have. Options given at run time still come on top.
extern "C" const char* __tsan_default_options() {
  return "atexit_sleep_ms=0";
}

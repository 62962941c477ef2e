// Read by ThreadSanitizer when this binary runs under it; unused otherwise. glibc guards its
// time-zone state with an internal lock that ThreadSanitizer cannot see, so every logger record
// written from two threads at once looks like a race in tzset.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }

// The web engine's own library frees some objects with a size that differs from the one it allocated
// (it is built without the sanitizer, so its sized deletes reach ours unchecked). That report is about
// the engine, not this code, so it is switched off for the tests that run the engine; every other check
// stays on.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() {
    return "new_delete_type_mismatch=0";
}
#endif

// For the programs linked wholly statically (cmake/static_runtime.cmake): a static program loads
// no shared objects, and SQLite's extension loading, which none of them enables, is the one user
// of the dynamic loader in them. The link wraps SQLite's calls (--wrap) onto these, which load
// nothing, instead of onto the C library's loader, whose static form warns at every link.
extern "C" {

void* __wrap_dlopen(const char*, int) noexcept {
  return nullptr;
}

void* __wrap_dlsym(void*, const char*) noexcept {
  return nullptr;
}

int __wrap_dlclose(void*) noexcept {
  return 0;
}

char* __wrap_dlerror() noexcept {
  static char message[] = "this program loads no shared objects";
  return message;
}

}  // extern "C"

// vek is linked wholly statically where the build allows: it starts on every hook event, and a
// static program starts faster than an empty dynamic one. A static program loads no shared
// objects, and SQLite's extension loading, which vek never enables, is the one user of the
// dynamic loader in it: the link wraps SQLite's calls (--wrap) onto these, which load nothing,
// instead of onto the C library's loader, whose static form warns at every link.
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
  static char message[] = "vek loads no shared objects";
  return message;
}

}  // extern "C"

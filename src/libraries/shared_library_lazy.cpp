#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/write_all.h"
#include "libraries/shared_library.h"

namespace ovela {
namespace {

Status open(SharedLibrary& library) {
  const std::string name = library.soname;
  // RTLD_NOW: a library that cannot bind its own dependencies fails here, at
  // its part's start, not in the middle of a call. It is never closed.
  void* handle = ::dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(Error{"loading " + name + ": " + (why ? why : "unknown error"), {}});
  }
  std::vector<void*> found;
  found.reserve(library.functions.size());
  for (const char* function : library.functions) {
    void* address = ::dlsym(handle, function);
    if (!address) return std::unexpected(Error{"loading " + name + ": it has no " + function, {}});
    found.push_back(address);
  }
  // Another thread may be in a trampoline meanwhile: it jumps either to its
  // binder, which waits for this call to end, or to the function.
  for (std::size_t i = 0; i < found.size(); ++i)
    __atomic_store_n(&library.slots[i], found[i], __ATOMIC_RELEASE);
  return {};
}

}  // namespace

Status loadLibrary(SharedLibrary& library) {
  std::call_once(library.loaded, [&library] {
    if (auto opened = open(library); !opened) library.failure = opened.error();
  });
  if (library.failure) return std::unexpected(*library.failure);
  return {};
}

void* bindOnFirstCall(SharedLibrary& library, std::size_t index) {
  if (auto loaded = loadLibrary(library); !loaded) {
    const std::string line = "ovela-desktop: " + loaded.error().message + "\n";
    (void)writeAll(STDERR_FILENO, line, "standard error");
    std::abort();
  }
  return __atomic_load_n(&library.slots[index], __ATOMIC_ACQUIRE);
}

}  // namespace ovela

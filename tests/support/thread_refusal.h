// A system that refuses threads on demand, for a test program. Included in one source file of the
// program, this defines pthread_create, which the program must export (CMake ENABLE_EXPORTS): the
// dynamic linker then finds it before the C library's, for the program and for every library it
// loads, the C++ runtime's std::thread included. Each call is passed on to the next definition (the
// C library's, or a sanitizer's, which still sees every thread) unless refusing is on: from the n-th
// call counted since refuseFrom(n), each one fails with EAGAIN, as when the system runs out of
// threads, until stopRefusing(). A hook set in `whenRefused` runs at each refusal on the thread that
// asked, before its pthread_create answers: what the program does there happens inside the window
// between the library's asking for a thread and its learning of the refusal.
//
// refuseFromWithin(n, library, symbol) counts only the threads asked for inside a call of one
// function of a loaded library (those whose mangled names begin with `symbol`, its clones by the
// optimiser included, found in the library's symbol table, as its symbols are hidden from the dynamic
// linker): the n-th one asked for
// from within it, whichever thread runs the call (a band's thread forgetting what the band revoked,
// among the threads the band's reconnection takes).
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace thread_refusal {

inline std::atomic<bool> counting{false};
inline std::atomic<long> asked{0};  // threads asked for (by the threads that count) since refusing began
inline std::atomic<long> firstRefused{0};
inline std::atomic<long> refused{0};
inline std::atomic<void (*)()> whenRefused{nullptr};

// The code of the functions whose calls count (refuseFromWithin); written while not refusing.
constexpr int kMostFunctions = 8;
inline std::uintptr_t withinStart[kMostFunctions];
inline std::uintptr_t withinEnd[kMostFunctions];
inline std::atomic<int> withinCount{0};  // 0: every call counts

inline bool askedWithin() {
  const int functions = withinCount.load();
  void* frames[48];
  const int depth = backtrace(frames, 48);
  for (int i = 0; i < depth; ++i) {
    const auto at = reinterpret_cast<std::uintptr_t>(frames[i]);
    for (int f = 0; f < functions; ++f)
      if (at > withinStart[f] && at <= withinEnd[f]) return true;  // a return address: just past its call
  }
  return false;
}

// Where the functions named `symbol`... of the library loaded as `handle` lie in memory, listed in
// withinStart and withinEnd: how many (none when the library's file holds no symbol table naming them).
inline int findFunctions(void* handle, const char* symbol) {
  link_map* library = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &library) != 0 || !library) return 0;
  const int file = open(library->l_name, O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  struct stat status {};
  void* mapped =
      fstat(file, &status) == 0 ? mmap(nullptr, status.st_size, PROT_READ, MAP_PRIVATE, file, 0) : MAP_FAILED;
  close(file);
  if (mapped == MAP_FAILED) return 0;
  const auto* image = static_cast<const unsigned char*>(mapped);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + header->e_shoff);
  int found = 0;
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image + sections[i].sh_offset);
    const auto* names = reinterpret_cast<const char*>(image + sections[sections[i].sh_link].sh_offset);
    for (std::size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym) && found < kMostFunctions; ++k)
      if (ELF64_ST_TYPE(symbols[k].st_info) == STT_FUNC && symbols[k].st_size > 0 &&
          std::strncmp(names + symbols[k].st_name, symbol, std::strlen(symbol)) == 0) {
        withinStart[found] = library->l_addr + symbols[k].st_value;
        withinEnd[found] = withinStart[found] + symbols[k].st_size;
        ++found;
      }
  }
  munmap(mapped, status.st_size);
  return found;
}

// Called while not refusing.
inline void startRefusing(long n) {
  counting.store(false);
  asked.store(0);
  refused.store(0);
  firstRefused.store(n);
  counting.store(true);
}

inline void refuseFrom(long n) {
  withinCount.store(0);
  startRefusing(n);
}
// False when the function is not found (nothing is refused then).
inline bool refuseFromWithin(long n, void* library, const char* symbol) {
  withinCount.store(0);
  const int found = findFunctions(library, symbol);
  if (found == 0) return false;
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, not inside a thread's asking
  withinCount.store(found);
  startRefusing(n);
  return true;
}

inline void stopRefusing() {
  counting.store(false);
}

}  // namespace thread_refusal

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (thread_refusal::counting.load() &&
      (thread_refusal::withinCount.load() == 0 || thread_refusal::askedWithin())) {
    const long n = thread_refusal::asked.fetch_add(1) + 1;
    const long from = thread_refusal::firstRefused.load();
    if (from > 0 && n >= from) {
      thread_refusal::refused.fetch_add(1);
      if (const auto hook = thread_refusal::whenRefused.load()) hook();
      return EAGAIN;
    }
  }
  return next(thread, attributes, body, argument);
}

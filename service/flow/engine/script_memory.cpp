// The allocator seam around the script engine.
//
// Why a seam of our own: the engine's own limit (JSGC_MAX_BYTES) counts GC
// cells only. String characters, array elements, object slots and array
// buffer contents are plain malloc blocks that the engine attributes to its
// zones (the zone malloc counters) only after they were taken, and those
// counters merely schedule collections; nothing refuses a 2 GB string before
// it is allocated. Allocation callbacks do not exist in this engine version,
// and a process-wide malloc replacement would touch everything else the
// service allocates (and fight a sanitizer's allocator). So the engine
// library's own imports of the malloc family and of mmap/munmap (GC chunks
// and the nursery) are pointed at the hooks below, in the library's global
// offset table, once before the engine starts. The rest of the process calls
// the C library directly.
//
// A hook counts the block's usable size against the calling thread's
// Account. Each evaluation thread has its own engine runtime, so a thread's
// account is exactly the memory of its evaluations, provided that memory is
// also freed on that thread. The engine would normally free garbage on its
// helper threads (background sweeping, nursery buffer freeing); here the
// engine gets an external helper pool (JS::SetHelperThreadTaskCallback)
// that never starts those tasks, so each collection's helper work is run by
// the runtime's own thread when the engine joins it (at the next collection
// or when memory runs short), and the frees land on the right account.
#include "service/flow/engine/internal/script_memory.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <jstypes.h>
#include <js/HelperThreadAPI.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

namespace service::flow::script_memory {
namespace {

// Past its bound, an evaluation is stopped at its next interrupt check,
// unless a collection there brings it back under (garbage counts until it
// is collected). Until then allocations may take up to kSlack more, so that
// the engine's own bookkeeping does not fail half-way; anything past the
// slack is refused outright.
constexpr int64_t kSlack = int64_t{16} << 20;

thread_local Account* t_account = nullptr;

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;
MemalignFn real_memalign;
PosixMemalignFn real_posix_memalign;
MmapFn real_mmap;
MunmapFn real_munmap;

int64_t Usable(void* p) { return p == nullptr ? 0 : static_cast<int64_t>(malloc_usable_size(p)); }

void* HookMalloc(size_t n) {
  Account* a = t_account;
  if (a != nullptr && !a->Admit(n)) return nullptr;
  void* p = real_malloc(n);
  if (a != nullptr) a->Add(Usable(p));
  return p;
}

void* HookCalloc(size_t n, size_t size) {
  Account* a = t_account;
  size_t total = 0;
  if (__builtin_mul_overflow(n, size, &total)) return nullptr;
  if (a != nullptr && !a->Admit(total)) return nullptr;
  void* p = real_calloc(n, size);
  if (a != nullptr) a->Add(Usable(p));
  return p;
}

void* HookRealloc(void* old, size_t n) {
  Account* a = t_account;
  if (a == nullptr) return real_realloc(old, n);
  int64_t before = Usable(old);
  if (static_cast<int64_t>(n) > before && !a->Admit(n - static_cast<size_t>(before))) return nullptr;
  void* p = real_realloc(old, n);
  // On failure the old block stays as it was.
  if (p != nullptr || n == 0) a->Add(Usable(p) - before);
  return p;
}

void HookFree(void* p) {
  if (Account* a = t_account; a != nullptr && p != nullptr) a->Add(-Usable(p));
  real_free(p);
}

void* HookMemalign(size_t align, size_t n) {
  Account* a = t_account;
  if (a != nullptr && !a->Admit(n)) return nullptr;
  void* p = real_memalign(align, n);
  if (a != nullptr) a->Add(Usable(p));
  return p;
}

int HookPosixMemalign(void** out, size_t align, size_t n) {
  Account* a = t_account;
  if (a != nullptr && !a->Admit(n)) return ENOMEM;
  int rc = real_posix_memalign(out, align, n);
  if (a != nullptr && rc == 0) a->Add(Usable(*out));
  return rc;
}

char* HookStrdup(const char* s) {
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(HookMalloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

char* HookStrndup(const char* s, size_t max) {
  size_t n = strnlen(s, max);
  auto* p = static_cast<char*>(HookMalloc(n + 1));
  if (p != nullptr) {
    std::memcpy(p, s, n);
    p[n] = '\0';
  }
  return p;
}

void* HookMmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  Account* a = t_account;
  bool counted = a != nullptr && (flags & MAP_ANONYMOUS) != 0;
  if (counted && !a->Admit(len)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* p = real_mmap(addr, len, prot, flags, fd, off);
  if (counted && p != MAP_FAILED) a->Add(static_cast<int64_t>(len));
  return p;
}

int HookMunmap(void* addr, size_t len) {
  int rc = real_munmap(addr, len);
  if (Account* a = t_account; a != nullptr && rc == 0) a->Add(-static_cast<int64_t>(len));
  return rc;
}

struct Hook {
  const char* name;
  void* replacement;
  void** real;
};

const Hook kHooks[] = {
    {"malloc", reinterpret_cast<void*>(&HookMalloc), reinterpret_cast<void**>(&real_malloc)},
    {"calloc", reinterpret_cast<void*>(&HookCalloc), reinterpret_cast<void**>(&real_calloc)},
    {"realloc", reinterpret_cast<void*>(&HookRealloc), reinterpret_cast<void**>(&real_realloc)},
    {"free", reinterpret_cast<void*>(&HookFree), reinterpret_cast<void**>(&real_free)},
    {"memalign", reinterpret_cast<void*>(&HookMemalign), reinterpret_cast<void**>(&real_memalign)},
    {"posix_memalign", reinterpret_cast<void*>(&HookPosixMemalign), reinterpret_cast<void**>(&real_posix_memalign)},
    {"strdup", reinterpret_cast<void*>(&HookStrdup), nullptr},
    {"strndup", reinterpret_cast<void*>(&HookStrndup), nullptr},
    {"mmap", reinterpret_cast<void*>(&HookMmap), reinterpret_cast<void**>(&real_mmap)},
    {"munmap", reinterpret_cast<void*>(&HookMunmap), reinterpret_cast<void**>(&real_munmap)},
};

#if defined(__x86_64__)
bool IsSlotRelocation(uint32_t type) {
  return type == R_X86_64_JUMP_SLOT || type == R_X86_64_GLOB_DAT || type == R_X86_64_64;
}
#elif defined(__aarch64__)
bool IsSlotRelocation(uint32_t type) {
  return type == R_AARCH64_JUMP_SLOT || type == R_AARCH64_GLOB_DAT || type == R_AARCH64_ABS64;
}
#else
bool IsSlotRelocation(uint32_t) { return false; }
#endif

struct PatchResult {
  bool found_library = false;
  int patched = 0;
  bool failed = false;
};

// Writes the hooks into the global offset table slots of the engine library
// that refer to the hooked functions.
int PatchEngineLibrary(struct dl_phdr_info* info, size_t, void* data) {
  auto* result = static_cast<PatchResult*>(data);
  std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.find("libmozjs-") == std::string_view::npos) return 0;
  result->found_library = true;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  ElfW(Addr) relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = base + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
  }
  if (dyn == nullptr) {
    result->failed = true;
    return 1;
  }
  // The loader may or may not have relocated these entries in place.
  auto addr = [base](ElfW(Addr) p) { return p < base ? p + base : p; };
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(addr(d->d_un.d_ptr)); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(addr(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(addr(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(addr(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (symtab == nullptr || strtab == nullptr) {
    result->failed = true;
    return 1;
  }
  const long page = sysconf(_SC_PAGESIZE);
  for (int t = 0; t < 2; ++t) {
    if (tables[t] == nullptr) continue;
    for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      if (!IsSlotRelocation(ELF64_R_TYPE(r.r_info))) continue;
      uint32_t sym = ELF64_R_SYM(r.r_info);
      if (sym == 0) continue;
      std::string_view sym_name = strtab + symtab[sym].st_name;
      for (const Hook& h : kHooks) {
        if (sym_name != h.name) continue;
        auto* slot = reinterpret_cast<void**>(base + r.r_offset);
        auto page_start = reinterpret_cast<uintptr_t>(slot) & ~static_cast<uintptr_t>(page - 1);
        if (mprotect(reinterpret_cast<void*>(page_start), static_cast<size_t>(page), PROT_READ | PROT_WRITE) != 0) {
          result->failed = true;
          return 1;
        }
        *slot = h.replacement;
        auto where = reinterpret_cast<ElfW(Addr)>(slot);
        if (where >= relro_begin && where < relro_end) {
          mprotect(reinterpret_cast<void*>(page_start), static_cast<size_t>(page), PROT_READ);
        }
        ++result->patched;
      }
    }
  }
  return 1;
}

std::atomic<long> g_waiting_tasks{0};

// The engine's helper pool: it notes the dispatch and runs nothing. A task
// that was dispatched but not started is run by the engine itself, on the
// runtime's thread, when it needs the task finished.
void OnHelperTask(JS::DispatchReason) { g_waiting_tasks.fetch_add(1); }

}  // namespace

errors::Status InstallAllocatorSeam() {
  static std::once_flag once;
  static errors::Status status;
  std::call_once(once, [] {
    // The functions the engine library would have bound to (the C library's,
    // or a sanitizer's that stands in for them).
    for (const Hook& h : kHooks) {
      if (h.real == nullptr) continue;
      *h.real = dlsym(RTLD_DEFAULT, h.name);
      if (*h.real == nullptr) {
        status = errors::Fail(errors::Error(std::string("script engine: no ") + h.name + " to wrap"));
        return;
      }
    }
    PatchResult result;
    dl_iterate_phdr(&PatchEngineLibrary, &result);
    if (!result.found_library || result.failed || result.patched == 0) {
      status = errors::Fail(errors::Error("script engine: cannot install its memory accounting"));
    }
  });
  return status;
}

void InstallHelperPool() { JS::SetHelperThreadTaskCallback(&OnHelperTask, 1, size_t{2} << 20); }

void RunWaitingHelperTasks() {
  while (g_waiting_tasks.load() > 0) {
    g_waiting_tasks.fetch_sub(1);
    JS::RunHelperThreadTask();
  }
}

void Account::Bind() { t_account = this; }
void Account::Unbind() { t_account = nullptr; }

void Account::Arm(std::size_t bytes) {
  base_ = used_;
  limit_ = static_cast<int64_t>(std::min<std::size_t>(bytes, std::size_t{1} << 62));
  over_ = false;
  armed_ = true;
}

bool Account::Admit(std::size_t bytes) {
  if (!armed_) return true;
  auto n = static_cast<int64_t>(std::min<std::size_t>(bytes, std::size_t{1} << 62));
  int64_t after = used_ - base_ + n;
  if (after <= limit_) return true;
  MarkOver();
  return collecting_ > 0 || after <= limit_ + kSlack;
}

void Account::MarkOver() {
  if (over_) return;
  over_ = true;
  if (on_over_ != nullptr) on_over_(data_);
}

bool Account::Recheck() {
  if (over_ && used_ - base_ <= limit_) over_ = false;
  return !over_;
}

}  // namespace service::flow::script_memory

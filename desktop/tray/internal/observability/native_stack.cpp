#include "observability/native_stack.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace observability::native {

namespace {

// The function map a build step adds to the executable as a section that is
// never loaded: a header ("TVRSYMS1", count, unused), entries sorted by
// address (link-time address, size, offset of the name), then the names.
constexpr char kMapSection[] = ".tavrin_symbols";
constexpr char kMapMagic[8] = {'T', 'V', 'R', 'S', 'Y', 'M', 'S', '1'};
struct MapEntry {
  uint64_t Start;
  uint32_t Size;
  uint32_t Name;
};
static_assert(sizeof(MapEntry) == 16);

struct Program {
  char file[1024] = "";         // the executable's path
  uintptr_t bias = 0;           // load address minus link-time address
  uintptr_t low = 0, high = 0;  // its loaded range
  int mapFd = -1;               // the executable, open for the crash path
  off_t entries = 0;            // file offset of the first map entry
  uint32_t count = 0;
  off_t names = 0;  // file offset of the names
};
Program program;

bool readAt(int fd, void* out, size_t size, off_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, offset);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Finds the map section in the executable's file.
bool findMap(int fd) {
  ElfW(Ehdr) header;
  if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shstrndx >= header.e_shnum)
    return false;
  ElfW(Shdr) names;
  if (!readAt(fd, &names, sizeof names,
              static_cast<off_t>(header.e_shoff + header.e_shstrndx * sizeof(ElfW(Shdr)))))
    return false;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    ElfW(Shdr) section;
    char name[sizeof kMapSection] = {};
    if (!readAt(fd, &section, sizeof section,
                static_cast<off_t>(header.e_shoff + i * sizeof(ElfW(Shdr)))) ||
        section.sh_name >= names.sh_size ||
        !readAt(fd, name, std::min<size_t>(sizeof name, names.sh_size - section.sh_name),
                static_cast<off_t>(names.sh_offset + section.sh_name)) ||
        std::memcmp(name, kMapSection, sizeof kMapSection) != 0)
      continue;
    char magic[8];
    uint32_t count = 0;
    if (section.sh_size < 16 || !readAt(fd, magic, 8, static_cast<off_t>(section.sh_offset)) ||
        std::memcmp(magic, kMapMagic, 8) != 0 ||
        !readAt(fd, &count, 4, static_cast<off_t>(section.sh_offset + 8)) ||
        16 + uint64_t{count} * sizeof(MapEntry) > section.sh_size)
      return false;
    program.entries = static_cast<off_t>(section.sh_offset + 16);
    program.count = count;
    program.names = program.entries + static_cast<off_t>(count * sizeof(MapEntry));
    return true;
  }
  return false;
}

// Where the object's loadable segments lie in memory: [low, high); high is
// 0 when it has none.
void loadedRange(const dl_phdr_info* info, uintptr_t& low, uintptr_t& high) {
  low = UINTPTR_MAX;
  high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    low = std::min<uintptr_t>(low, info->dlpi_addr + segment.p_vaddr);
    high = std::max<uintptr_t>(high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
  }
}

int findProgram(dl_phdr_info* info, size_t, void*) {
  // The first object listed is the executable.
  program.bias = info->dlpi_addr;
  loadedRange(info, program.low, program.high);
  return 1;
}

struct Capture {
  const void* signalContext;
  uintptr_t interrupted;  // the interrupted instruction, with a signal context
  bool found;             // the interrupted frame was reached
  Frame* out;
  size_t max;
  size_t count;
};

uintptr_t interruptedAddress(const void* signalContext) {
  const auto* uc = static_cast<const ucontext_t*>(signalContext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#else
  (void)uc;
  return 0;
#endif
}

_Unwind_Reason_Code collect(_Unwind_Context* context, void* arg) {
  auto* capture = static_cast<Capture*>(arg);
  int beforeInstruction = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (capture->signalContext != nullptr && !capture->found) {
    // The handler's own frames come first; the stack of interest starts at
    // the instruction the signal interrupted.
    if (ip != capture->interrupted) return _URC_NO_REASON;
    capture->found = true;
  }
  capture->out[capture->count++] = {.Address = ip, .Exact = beforeInstruction != 0};
  return capture->count < capture->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

void Prepare() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    const size_t length = std::min(static_cast<size_t>(n), sizeof program.file - 1);
    std::memcpy(program.file, path, length);
    program.file[length] = '\0';
  }
  dl_iterate_phdr(findProgram, nullptr);
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (findMap(fd)) {
    program.mapFd = fd;
  } else {
    ::close(fd);
  }
  // The unwinder sets itself up on its first use, which must not be in a
  // signal handler.
  Frame warmUp[4];
  CaptureStack(nullptr, warmUp, 4);
}

size_t CaptureStack(const void* signalContext, Frame* out, size_t max) {
  if (max == 0) return 0;
  Capture capture{.signalContext = signalContext,
                  .interrupted = signalContext ? interruptedAddress(signalContext) : 0,
                  .found = false,
                  .out = out,
                  .max = max,
                  .count = 0};
  if (signalContext != nullptr && capture.interrupted == 0) capture.signalContext = nullptr;
  _Unwind_Backtrace(collect, &capture);
  if (signalContext != nullptr && !capture.found) {
    // The unwinder did not get past the signal frame: the interrupted
    // instruction alone still places the crash.
    out[0] = {.Address = capture.interrupted, .Exact = true};
    return 1;
  }
  return capture.count;
}

bool FunctionName(const Frame& frame, char* out, size_t size) {
  if (program.mapFd < 0 || size == 0 || frame.Address < program.low ||
      frame.Address >= program.high)
    return false;
  // A return address may lie past the end of a call's function.
  const uint64_t address = frame.Address - program.bias - (frame.Exact ? 0 : 1);
  uint32_t lo = 0, hi = program.count;
  MapEntry entry{};
  while (lo < hi) {  // the last entry that starts at or below the address
    const uint32_t mid = lo + (hi - lo) / 2;
    if (!readAt(program.mapFd, &entry, sizeof entry,
                program.entries + static_cast<off_t>(mid * sizeof(MapEntry))))
      return false;
    if (entry.Start <= address) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0 || !readAt(program.mapFd, &entry, sizeof entry,
                         program.entries + static_cast<off_t>((lo - 1) * sizeof(MapEntry))))
    return false;
  if (address >= entry.Start + entry.Size) return false;
  const ssize_t n = ::pread(program.mapFd, out, size - 1, program.names + entry.Name);
  if (n <= 0) return false;
  out[n] = '\0';
  return out[0] != '\0';
}

namespace {

struct Visit {
  void (*visit)(const Image&, void*);
  void* context;
  bool first = true;  // the executable is listed first
};

// The GNU build id among the object's notes, read from its loaded segments.
void findBuildID(const dl_phdr_info* info, Image& image) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + segment.p_vaddr);
    const uint8_t* end = p + segment.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const uint8_t* name = p + sizeof note;
      const uint8_t* desc = name + ((note.n_namesz + 3) & ~3u);
      const uint8_t* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        image.BuildID = desc;
        image.BuildIDSize = note.n_descsz;
        return;
      }
      p = next;
    }
  }
}

int visitObject(dl_phdr_info* info, size_t, void* arg) {
  auto* v = static_cast<Visit*>(arg);
  const bool executable = std::exchange(v->first, false);
  Image image;
  uintptr_t low = 0, high = 0;
  loadedRange(info, low, high);
  if (high == 0) return 0;
  image.Address = low;
  image.Size = high - low;
  image.File = executable ? program.file : info->dlpi_name ? info->dlpi_name : "";
  findBuildID(info, image);
  v->visit(image, v->context);
  return 0;
}

}  // namespace

void ForEachImage(void (*visit)(const Image& image, void* context), void* context) {
  Visit v{visit, context};
  dl_iterate_phdr(visitObject, &v);
}

}  // namespace observability::native

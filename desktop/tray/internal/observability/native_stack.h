// The native side of a crash report: the stack of the crashing thread, the
// names of the program's own functions, and the ELF objects loaded, each
// readable from a signal handler.
//
//   native::Prepare();                        // once, at start-up
//   native::Frame frames[128];
//   size_t n = native::CaptureStack(uc, frames, 128);   // in the handler
#pragma once

#include <cstddef>
#include <cstdint>

namespace observability::native {

struct Frame {
  uintptr_t Address = 0;
  // True for the interrupted instruction itself; false for a return address,
  // which points just past its call.
  bool Exact = false;
};

// Reads what the crash path needs later: the executable's file name, where
// it is loaded and where its function map lies in the file. Not
// async-signal-safe; call once, before any handler runs.
void Prepare();

// Captures at most max frames of the calling thread, innermost first. With
// the context of a signal, the frames of the handler are left out and the
// first frame is the interrupted instruction. Async-signal-safe once
// Prepare has run.
size_t CaptureStack(const void* signalContext, Frame* out, size_t max);

// The name of the program's own function at the frame, from the map
// embedded at build time; false for other code or when there is no map.
// Async-signal-safe.
bool FunctionName(const Frame& frame, char* out, size_t size);

// One loaded ELF object.
struct Image {
  const char* File = "";  // the path the process maps it from
  const uint8_t* BuildID = nullptr;
  size_t BuildIDSize = 0;
  uintptr_t Address = 0;  // where its lowest segment is loaded
  size_t Size = 0;
};

// Calls visit for each loaded object, the executable first.
void ForEachImage(void (*visit)(const Image& image, void* context), void* context);

}  // namespace observability::native

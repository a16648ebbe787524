// What every thread of the program does first: take its name, and, once
// crash reporting asks for it, an alternate signal stack of its own, so a
// crash handler still runs when the thread has overflowed its stack.
#pragma once

namespace threads {

// Names the calling thread (at most 15 characters, such as "tray-click")
// and gives it an alternate signal stack when those are enabled.
void Enter(const char* name);

// From now on every thread that enters gets an alternate signal stack; the
// calling thread gets one at once. False when the stack could not be made.
bool EnableSignalStacks();

}  // namespace threads

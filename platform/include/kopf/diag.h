#pragma once
// Diagnostics: what the system showed in message boxes, wrote to the debugger output or
// ended the process with. Each is a replaceable hook so that tests and server programs
// decide where the text goes; none of them ever blocks.
#include <cstdarg>

namespace kopf {

// Shows "caption: text". Default: one line on stderr.
using MessageHook = void (*)(const char* caption, const char* text);
// Debugger output. Default: silent unless enabled with setDebugOutputEnabled(true).
using DebugHook = void (*)(const char* text);
// Called before the process ends on a fatal inconsistency. Default: the message hook.
using FatalHook = void (*)(const char* caption, const char* text);

MessageHook setMessageHook(MessageHook hook);  // null restores the default; answers the old one
DebugHook setDebugHook(DebugHook hook);
FatalHook setFatalHook(FatalHook hook);
void setDebugOutputEnabled(bool enabled);

void showMessage(const char* caption, const char* text);
void debugOutput(const char* text);
[[noreturn]] void fatal(const char* caption, const char* text);

// Bounded formatting into a caller's buffer: never writes past size, always terminates
// (for size > 0), answers the length the full text would have had.
int formatText(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int formatTextV(char* buffer, int size, const char* format, va_list args);

}  // namespace kopf

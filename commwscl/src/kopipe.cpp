/*
 * Holds the parts common to all pipes: creation by type, deletion that a pipe may postpone, the
 * handler callback, and trace and fatal messages. An event reaches its receiver through the pair
 * stored by SetHandler, which CallHandler invokes. The plain functions at the end pass settings to
 * the environment module and report fixed driver data.
 */
#include "kocomm/kopipe.h"

#include <cstdarg>
#include <cstring>

#include "kocomm/kosocket.h"
#include "koenv.h"
#include "kopf/diag.h"

namespace {
constexpr int kMaxPacketSize = 4096;
constexpr int kFatalTextBytes = 256;
constexpr char kFatalCaption[] = "KOLU";
constexpr char kFatalPrefix[] = "kopipe: ";

constexpr int32_t kDriverCode = 1000;
constexpr char kDriverCompiler[] = "GNU C++ " __VERSION__;
constexpr char kDriverDescription[] = "KOLU TCP communication driver 3.0.0.12";
constexpr char kDriverDate[] = "May  7 1996";
constexpr char kDriverName[] = "kocomm";
}  // namespace

void KoPipeHandler::Dummy() {}
int KoPipeHandler::FlushAllPipes() { return 0; }
int KoPipeHandler::HandleEvent() { return 0; }
int KoPipeHandler::HandleLocalListenRequest() { return 0; }
int KoPipeHandler::HandleRemoteListenRequest() { return 0; }
int KoPipeHandler::HandleSULocalListenRequest() { return 0; }
int KoPipeHandler::HandleSURemoteListenRequest() { return 0; }
KoPipeHandler::~KoPipeHandler() = default;

KoPipe::KoPipe() : state_(KoPIPE_INACTIVE), mode_(0), handlerObject_(nullptr), handlerFunction_(nullptr) {}
KoPipe::~KoPipe() = default;

int KoPipe::GetPipeMode() { return mode_; }

bool KoPipe::KeepForDispatcher() { return false; }

// As a destroying delete this runs before any destructor, so a pipe whose KeepForDispatcher
// returns true stays whole and usable after the delete expression.
void KoPipe::operator delete(KoPipe* pipe, std::destroying_delete_t) {
  if (pipe->KeepForDispatcher()) return;
  // The start of the complete object must be found before the destructor runs, because a
  // dynamic_cast is no longer valid afterwards.
  void* whole = dynamic_cast<void*>(pipe);
  pipe->~KoPipe();
  ::operator delete(whole);
}

// An operator new declared in the class hides the global forms, so the nothrow one that MakePipe
// uses has to be declared as well. Both take memory from the global heap, to match the global
// delete above.
void* KoPipe::operator new(std::size_t size) { return ::operator new(size); }
void* KoPipe::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}

// Null means either an unknown type or no memory. The caller owns the pipe.
KoPipe* KoPipe::MakePipe(KoPipeType type) {
  switch (type) {
    case KoCLIENT_PIPE:
      return new (std::nothrow) KoClientPipe;
    case KoSERVER_PIPE:
      return new (std::nothrow) KoServerPipe;
  }
  return nullptr;
}

void KoPipe::SetHandler(KoPipeHandler* object, KoPipeHandlerFunction function) {
  handlerObject_ = object;
  handlerFunction_ = function;
}

void KoPipe::CallHandler() {
  // Without the dispatch bit in the mode a registered handler stays silent, and SetHandler with
  // nulls switches the calls off.
  if (handlerObject_ && handlerFunction_ && (mode_ & KoPIPE_DISPATCH)) (handlerObject_->*handlerFunction_)();
}

int KoPipe::MaxPacketSize() { return kMaxPacketSize; }

void KoPipe::message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kocomm::traceV(format, args);
  va_end(args);
}

void KoPipe::fatal(const char* format, ...) {
  char text[kFatalTextBytes];
  // The prefix is 8 characters long, which leaves 248 bytes for the message and its terminator.
  const int prefix = static_cast<int>(sizeof kFatalPrefix) - 1;
  std::memcpy(text, kFatalPrefix, prefix);
  va_list args;
  va_start(args, format);
  kopf::formatTextV(text + prefix, kFatalTextBytes - prefix, format, args);
  va_end(args);
  kopf::fatal(kFatalCaption, text);
}

int KoPipeSetVerboseMode(int mode) { return kocomm::setTraceMode(mode); }

int UseTimer(int on) { return kocomm::setTickSwitch(on); }

void GETKODRIVERINFO(const char** compiler, int32_t* code, const char** description, const char** date,
                     const char** name) {
  // Each pointer may be null when the caller does not want that item. The texts are static and
  // must not be freed.
  if (compiler) *compiler = kDriverCompiler;
  if (code) *code = kDriverCode;
  if (description) *description = kDriverDescription;
  if (date) *date = kDriverDate;
  if (name) *name = kDriverName;
}

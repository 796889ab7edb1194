#pragma once
// KoMemberStream: the stream through which one class record body is written or read.
//
// Body layout (offsets relative to the body's first byte; for a top-level object the body
// starts at record offset 12, behind the header):
//   offset table  4 x (V + 1) bytes  entry k (k < V): u32 (type 6) offset of the k-th variable
//                                    member's data; entry V: the end offset of the body
//   fixed part    F bytes            the fixed-length members at their positions, no gaps
//   variable part rest               the variable members' data, in member order
// A body nested in another (an embedded class member, a set element) has the same three parts
// where its enclosing member's data starts.
#include <cstdint>

#include "object/objstream.h"
#include "kotypes/kostring.h"

class KoMemberStream : public KoRecStream {
 public:
  // The body starts at the inner stream's position. Writing reserves the table and fixed part;
  // reading checks that they lie inside the record (Status -2025 when they do not).
  // direct: value members may be moved straight between the image and the record buffer.
  KoMemberStream(KoRecStream* inner, uint16_t varCount, uint32_t fixedLen, bool writing, bool direct = false);
  // Leaves the inner stream right behind the body, unless the reader said it needs no position.
  ~KoMemberStream() override;
  int Status() const { return status_; }
  // For a reader that gives the record back once it has read the members it wanted: the inner
  // stream is not positioned behind the body at the end.
  void NoEndPosition() { endPosition_ = false; }

  int BeginWrite(int32_t position);
  int BeginRead(int32_t position);
  int Finish();
  // After a read: the body's end entry must lie behind its table and fixed part and inside the
  // record, so that every body takes room and a count read from a record cannot loop in place.
  int CheckEnd();

  uint32_t Write(const void* value, KoTypeId type, uint32_t count) override;
  uint32_t Read(void* value, KoTypeId type, uint32_t count) override;
  int Advance(uint32_t n, bool wrote) override;

  // Value members moved straight between the image and the body (same bytes as Write/Read):
  // n basic values of width bytes in the fixed part, or one text appended to the variable part.
  bool HasRaw() const { return raw_ != nullptr; }
  int PutValues(int32_t recpos, const void* src, uint32_t n, uint8_t width);
  int PutText(int32_t recpos, const KoString& text);
  int GetValues(int32_t recpos, void* dst, uint32_t n, uint8_t width);
  int GetText(int32_t recpos, KoString& text);

 private:
  enum State : int { kPositioned = 0, kWriting = 1, kReading = 2 };
  void CloseVariable();

  int state_ = kPositioned;
  uint32_t tableSize_ = 0;
  int64_t endOffset_ = 0;
  int64_t minEnd_ = 0;  // the table and the fixed part
  KoObjBuffer* raw_ = nullptr;
  int64_t bodyStart_ = 0;  // data position of the body's first byte in raw_
  int status_ = 0;
  bool endPosition_ = true;
};

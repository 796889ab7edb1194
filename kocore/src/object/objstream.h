#pragma once
// Record streams. Typed values go through the type manager in the record's byte order (format
// 1 little-endian, 2 big-endian); positions are relative to a movable mark so that nested
// bodies can be written inside one record.
//
//   KoRecStream  forwards every operation to an inner stream, positions shifted by its mark
//   KoObjStream  the stream on one KoObjBuffer; it also reads and writes the object header
//
// Every stream carries the base the record belongs to, the depth mode of the operation
// (KoDepthMode 0-3; loads use 3) and the resolver through which objects named by references
// are stored and fetched.
#include <cstdint>

#include "kotypes/kotypeentry.h"
#include "object/objheader.h"

class KoBase;
class KoObjBuffer;
class KoObjBufferPool;
class KoObjResolver;

class KoRecStream {
 public:
  // A stream over an inner one: base, depth mode, format and resolver come from it.
  explicit KoRecStream(KoRecStream* inner);
  virtual ~KoRecStream();
  KoRecStream(const KoRecStream&) = delete;
  KoRecStream& operator=(const KoRecStream&) = delete;

  virtual int Mark();
  virtual void ClearMark() { mark_ = 0; }
  virtual int Reserve(uint32_t length);
  virtual uint8_t* GetStateByte();
  // 0, or -2025 when the position lies outside the record.
  virtual int Seek(int64_t offset);
  // The bytes written or read; 0 when nothing fit.
  virtual uint32_t Write(const void* value, KoTypeId type, uint32_t count);
  virtual uint32_t Read(void* value, KoTypeId type, uint32_t count);
  // The buffer under the stream and the data position of the stream's current position, for
  // bodies that are written or read in one piece; null when the stream has no buffer.
  virtual KoObjBuffer* RawAt(int64_t& at);
  // Moves the current position on by n bytes that were written (or read) in place.
  virtual int Advance(uint32_t n, bool wrote);

  int64_t Position() const { return position_; }
  int64_t MarkValue() const { return mark_; }
  KoBase* GetBase() const { return base_; }
  int GetMode() const { return mode_; }
  void SetMode(int mode) { mode_ = mode; }
  KoDataFormat GetFormat() const { return format_; }
  KoObjResolver* GetResolver() const { return resolver_; }
  void SetResolver(KoObjResolver* resolver) { resolver_ = resolver; }

 protected:
  KoRecStream(KoBase* base, int mode, KoDataFormat format);

  int mode_ = 3;
  KoBase* base_ = nullptr;
  KoRecStream* inner_ = nullptr;
  int64_t position_ = 0;
  int64_t mark_ = 0;
  KoDataFormat format_ = KoDF_LITTLE;
  KoObjResolver* resolver_ = nullptr;
};

class KoObjStream : public KoRecStream {
 public:
  KoObjStream(KoBase* base, int mode, KoDataFormat format = KoDF_LITTLE);
  ~KoObjStream() override;

  // A new record for an object: end := F + 12 + 4 (V + 1); the object's buffer of this level is
  // acquired (search mode 2) and the stream stands behind the header. Null buffer: -10001.
  int OpenNew(KoObjBufferPool* pool, const KoRef& ref, uint16_t varCount, uint32_t fixedLen, int& found,
              const void* owner, uint16_t level);
  // The object's existing buffer by the search mode; present tells whether one was given.
  int OpenExisting(KoObjBufferPool* pool, const KoRef& ref, int& present, int& found, int searchMode,
                   const void* owner, uint16_t level);
  // The buffer of an object at a level for reading: found 1 when the stream already holds it;
  // otherwise the buffer is acquired (initial length 12) and bufferFound tells whether it had
  // content, whose end is then the buffer's position. -2017 when the pool gives none.
  int Load(KoObjBufferPool* pool, int& found, const KoObjId& id, int& bufferFound, uint16_t level, int searchMode,
           const void* owner);
  // A stream over a buffer that no pool holds (records read from elsewhere); pinned here.
  void Attach(KoObjBuffer* buffer);
  // Takes over a buffer that is already pinned for this stream; its end is the buffer's
  // position.
  void Adopt(KoObjBuffer* buffer, KoObjBufferPool* pool);
  // Hands the buffer back (to its pool, or unpins an attached one).
  void Release();

  int Mark() override;
  int Reserve(uint32_t length) override;
  uint8_t* GetStateByte() override;
  int Seek(int64_t offset) override;
  uint32_t Write(const void* value, KoTypeId type, uint32_t count) override;
  uint32_t Read(void* value, KoTypeId type, uint32_t count) override;
  KoObjBuffer* RawAt(int64_t& at) override;
  int Advance(uint32_t n, bool wrote) override;

  void SetLength(uint32_t total);
  int WriteHeader(const KoObjHeader& header);
  // 0, or -2025 when the record holds no header; the stream then stands behind it.
  int ReadHeader(KoObjHeader& header);
  int ReadHeaderChecked();

  KoObjBuffer* Buffer() const { return buffer_; }
  int64_t End() const { return end_; }

 private:
  KoObjBuffer* buffer_ = nullptr;
  KoObjBufferPool* pool_ = nullptr;
  int64_t end_ = 0;
};

/*
 * Positions typed reads and writes inside a record, either directly on one pinned buffer or
 * through nested streams that end at one. For Seek and Reserve a nested stream adds its mark and
 * passes the call inwards, where the next stream adds its own. On the buffer stream, taking a new
 * buffer first releases the one held before. The record's end travels in the buffer's own
 * position: Release leaves it there, and Load and Adopt pick it up.
 */
#include "object/objstream.h"

#include "object/objbuffer.h"
#include "object/objpool.h"

namespace {
constexpr uint32_t kTableEntryLen = 4;
constexpr int kNoMemory = -10001;
}  // namespace

KoRecStream::KoRecStream(KoRecStream* inner)
    : mode_(inner->mode_), base_(inner->base_), inner_(inner), format_(inner->format_), resolver_(inner->resolver_) {}

KoRecStream::KoRecStream(KoBase* base, int mode, KoDataFormat format) : mode_(mode), base_(base), format_(format) {}

KoRecStream::~KoRecStream() {
  // Offsets on the inner stream count from its unmarked start again, so the inner stream must
  // outlive this one.
  if (inner_ != nullptr) {
    inner_->ClearMark();
  }
}

int KoRecStream::Mark() {
  mark_ = position_;
  return static_cast<int>(mark_);
}

int KoRecStream::Reserve(uint32_t length) {
  const int64_t total = int64_t(length) + mark_;
  if (total < 0 || total > INT32_MAX) {
    return KoERR_BUFFER_CORRUPT;
  }
  return inner_->Reserve(static_cast<uint32_t>(total));
}

uint8_t* KoRecStream::GetStateByte() { return inner_->GetStateByte(); }

int KoRecStream::Seek(int64_t offset) {
  const int64_t p = offset + mark_;
  if (offset < 0 || p < 0) {
    return KoERR_BUFFER_CORRUPT;
  }
  // Marks add up on the way in: with a mark of 20 here and 12 on an inner buffer stream, Seek(4)
  // passes 24 on and lands at 36. position_ moves only once the inner stream accepts, so a refused
  // seek leaves it as it was.
  const int rc = inner_->Seek(p);
  if (rc == 0) {
    position_ = p;
  }
  return rc;
}

uint32_t KoRecStream::Write(const void* value, KoTypeId type, uint32_t count) {
  const uint32_t n = inner_->Write(value, type, count);
  position_ += n;
  return n;
}

uint32_t KoRecStream::Read(void* value, KoTypeId type, uint32_t count) {
  const uint32_t n = inner_->Read(value, type, count);
  position_ += n;
  return n;
}

// No mark is added, because the buffer stream answers with a position that already counts from the
// start of the data.
KoObjBuffer* KoRecStream::RawAt(int64_t& at) { return inner_->RawAt(at); }

int KoRecStream::Advance(uint32_t n, bool wrote) {
  const int rc = inner_->Advance(n, wrote);
  if (rc == 0) {
    position_ += n;
  }
  return rc;
}

KoObjStream::KoObjStream(KoBase* base, int mode, KoDataFormat format) : KoRecStream(base, mode, format) {}

KoObjStream::~KoObjStream() { Release(); }

int KoObjStream::OpenNew(KoObjBufferPool* pool, const KoRef& ref, uint16_t varCount, uint32_t fixedLen, int& found,
                         const void* owner, uint16_t level) {
  Release();
  // With fixedLen 20 and varCount 2 this is 20 + 12 + 4 * 3 = 44. The sum is 64-bit so that the
  // limit test sees an oversized record before the cast to 32 bits.
  const uint64_t end = uint64_t(fixedLen) + KoOBJHEADER_LEN + kTableEntryLen * (uint64_t(varCount) + 1);
  if (end > INT32_MAX) {
    return kNoMemory;
  }
  buffer_ = pool->Acquire(ref.objId, owner, level, found, static_cast<uint32_t>(end), KoBUF_THIS_LEVEL);
  if (buffer_ == nullptr) {
    return kNoMemory;
  }
  // Set before Reserve can fail, so that Release returns the buffer to the pool rather than just
  // unpinning it.
  pool_ = pool;
  if (buffer_->Reserve(static_cast<uint32_t>(end)) != 0) {
    Release();
    return kNoMemory;
  }
  end_ = static_cast<int64_t>(end);
  mark_ = 0;
  return Seek(KoOBJHEADER_LEN);
}

int KoObjStream::OpenExisting(KoObjBufferPool* pool, const KoRef& ref, int& present, int& found, int searchMode,
                              const void* owner, uint16_t level) {
  Release();
  buffer_ = pool->Acquire(ref.objId, owner, level, found, 0, searchMode);
  present = buffer_ != nullptr;
  if (buffer_ == nullptr) {
    return KoERR_OBJ_DELETED;
  }
  pool_ = pool;
  mark_ = 0;
  if (found) {
    end_ = buffer_->DataLength();
  } else {
    end_ = 0;
    Seek(0);
  }
  return 0;
}

int KoObjStream::Load(KoObjBufferPool* pool, int& found, const KoObjId& id, int& bufferFound, uint16_t level,
                      int searchMode, const void* owner) {
  if (buffer_ != nullptr && buffer_->objId == id && buffer_->level == level) {
    found = 1;
    return 0;
  }
  Release();
  found = 0;
  buffer_ = pool->Acquire(id, owner, level, bufferFound, KoOBJHEADER_LEN, searchMode);
  if (buffer_ == nullptr) {
    return KoERR_OBJ_DELETED;
  }
  pool_ = pool;
  found = 1;
  mark_ = 0;
  if (bufferFound) {
    // The position is used rather than DataLength because Release parks the record's end there
    // when a stream gives the buffer back.
    end_ = buffer_->Tell();
  } else {
    end_ = 0;
    Seek(0);
  }
  return 0;
}

void KoObjStream::Attach(KoObjBuffer* buffer) {
  Release();
  buffer_ = buffer;
  buffer_->Pin();
  end_ = buffer_->DataLength();
  mark_ = 0;
  position_ = 0;
  buffer_->Seek(0);
}

void KoObjStream::Adopt(KoObjBuffer* buffer, KoObjBufferPool* pool) {
  Release();
  buffer_ = buffer;
  pool_ = pool;
  // Must be read before the Seek(0) below overwrites it. There is no Pin here, since the pin the
  // buffer arrives with passes to this stream.
  end_ = buffer->Tell();
  mark_ = 0;
  position_ = 0;
  buffer_->Seek(0);
}

void KoObjStream::Release() {
  if (buffer_ == nullptr) {
    return;
  }
  if (end_ >= 0) {
    // The next stream to take the buffer through Load finds the record's end in this position.
    buffer_->Seek(static_cast<uint32_t>(end_));
  }
  if (pool_ != nullptr) {
    pool_->Release(buffer_);
  } else {
    buffer_->Unpin();
  }
  buffer_ = nullptr;
  pool_ = nullptr;
  end_ = 0;
}

int KoObjStream::Mark() { return KoRecStream::Mark(); }

int KoObjStream::Reserve(uint32_t length) {
  if (buffer_ == nullptr) {
    return KoERR_BUFFER_CORRUPT;
  }
  const int64_t total = int64_t(length) + mark_;
  if (total > INT32_MAX || buffer_->Reserve(static_cast<uint32_t>(total)) != 0) {
    return kNoMemory;
  }
  end_ = buffer_->DataLength();
  return 0;
}

uint8_t* KoObjStream::GetStateByte() { return buffer_ != nullptr ? &buffer_->stateByte : nullptr; }

int KoObjStream::Seek(int64_t offset) {
  const int64_t p = offset + mark_;
  // p equal to end_ is allowed so that writing can append: with mark 12 and end 44, Seek(32)
  // succeeds and Seek(33) fails.
  if (buffer_ == nullptr || offset < 0 || p < 0 || p > end_) {
    return KoERR_BUFFER_CORRUPT;
  }
  position_ = p;
  buffer_->Seek(static_cast<uint32_t>(p));
  return 0;
}

uint32_t KoObjStream::Write(const void* value, KoTypeId type, uint32_t count) {
  if (buffer_ == nullptr) {
    return 0;
  }
  const uint32_t n = buffer_->WriteValue(value, type, count, format_);
  position_ += n;
  // Overwriting inside the record keeps its end; 8 bytes written at 40 with the end at 44 move it
  // to 48.
  if (position_ > end_) {
    end_ = position_;
  }
  return n;
}

uint32_t KoObjStream::Read(void* value, KoTypeId type, uint32_t count) {
  if (buffer_ == nullptr || position_ > end_) {
    return 0;
  }
  const uint32_t n = buffer_->ReadValue(value, type, count, format_);
  position_ += n;
  return n;
}

void KoObjStream::SetLength(uint32_t total) {
  if (buffer_ != nullptr) {
    buffer_->SetTotalLength(total);
    end_ = buffer_->DataLength();
  }
}

int KoObjStream::WriteHeader(const KoObjHeader& header) {
  if (buffer_ == nullptr || buffer_->Reserve(KoOBJHEADER_LEN) != 0) {
    return kNoMemory;
  }
  // In an empty record the end is 0 and the Seek below would refuse to pass the header; a longer
  // record keeps its end.
  if (end_ < KoOBJHEADER_LEN) {
    end_ = KoOBJHEADER_LEN;
  }
  header.Encode(buffer_->Data(), format_);
  mark_ = 0;
  return Seek(KoOBJHEADER_LEN);
}

int KoObjStream::ReadHeader(KoObjHeader& header) {
  if (buffer_ == nullptr) {
    return KoERR_BUFFER_CORRUPT;
  }
  const int len = header.Decode(buffer_->Data(), buffer_->DataLength(), format_);
  if (len < 0) {
    return len;
  }
  // When the buffer carries a prefix, the block id there takes precedence over the B decoded from
  // the header.
  if (buffer_->PrefixLength() != 0) {
    header.B = buffer_->PrefixBlockId();
  }
  mark_ = 0;
  return Seek(len);
}

int KoObjStream::ReadHeaderChecked() {
  if (buffer_ == nullptr) {
    return KoERR_BUFFER_CORRUPT;
  }
  const int len =
      KoObjHeader::CheckedLength(buffer_->Data(), buffer_->DataLength(), format_, buffer_->PrefixBlockId());
  if (len < 0) {
    return len;
  }
  mark_ = 0;
  return Seek(len);
}

KoObjBuffer* KoObjStream::RawAt(int64_t& at) {
  at = position_;
  return buffer_;
}

int KoObjStream::Advance(uint32_t n, bool wrote) {
  const int64_t p = position_ + n;
  // Bytes read in place must lie within the record, while written ones may extend it.
  if (buffer_ == nullptr || (!wrote && p > end_)) {
    return KoERR_BUFFER_CORRUPT;
  }
  position_ = p;
  if (position_ > end_) {
    end_ = position_;
  }
  buffer_->Seek(static_cast<uint32_t>(position_));
  return 0;
}

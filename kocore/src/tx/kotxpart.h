#pragma once
// Transaction participants: in-memory state that is not kept in granules (a block file's
// allocation counters, an index file's tree table, a database header's id counter) is
// snapshot at a transaction's begin and restored at its abort by a chain of participants.
#include <memory>

struct BlkFile;

class KoTxParticipant {
 public:
  explicit KoTxParticipant(KoTxParticipant* next = nullptr) : next_(next) {}
  virtual ~KoTxParticipant() = default;
  KoTxParticipant(const KoTxParticipant&) = delete;
  KoTxParticipant& operator=(const KoTxParticipant&) = delete;

  // Each forwards to the next participant and answers its result (0 when there is none).
  virtual int Begin() { return next_ ? next_->Begin() : 0; }
  virtual int Commit() { return next_ ? next_->Commit() : 0; }
  virtual int Abort() { return next_ ? next_->Abort() : 0; }

  KoTxParticipant* next() const { return next_.get(); }

 private:
  std::unique_ptr<KoTxParticipant> next_;
};

// Guards a block file's three allocation counters.
class BlkFileParticipant : public KoTxParticipant {
 public:
  BlkFileParticipant(BlkFile* file, KoTxParticipant* next) : KoTxParticipant(next), file_(file) {}
  int Begin() override;
  int Commit() override;
  int Abort() override;
  // The block file was closed while a transaction still held its changes.
  void forgetFile() { file_ = nullptr; }
  BlkFile* file() const { return file_; }

 private:
  BlkFile* file_;
};

// Creates a participant for the file whose next is the given one and installs it as the file's
// chain, deleting an earlier chain; answers the new participant.
KoTxParticipant* blkaddtx(BlkFile* file, KoTxParticipant* next);

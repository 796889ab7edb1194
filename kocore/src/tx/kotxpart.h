#pragma once
// Transaction participants: in-memory state that is not kept in granules (a block file's
// allocation counters, an index file's tree table, a database header's id counter) is
// snapshot at a transaction's begin and restored at its abort by a chain of participants.
#include <memory>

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

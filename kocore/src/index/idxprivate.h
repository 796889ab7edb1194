#pragma once
// KoTxIndexFile: the index file as the engine sees it. Outside a transaction every operation
// goes straight to the IdxFile. While a client has a transaction open, its index changes stay
// private: per tree, the pairs it inserted and the stored pairs it deleted, each change tagged
// with the transaction level it was made at. That client's searches, moves and counts see the
// stored pairs merged with its own changes; every other client sees the stored pairs only.
// Committing an inner level folds its changes into the level below, aborting a level drops
// them, and the outermost commit writes the surviving changes into the file inside one storage
// transaction.
//
// Merged view of a client: the stored pairs it has not deleted, together with its live private
// pairs, in key order, a private pair before a stored pair of an equal key.
//
// Clients are told apart by an identity and a session serial: a new session of a client never
// finds the private changes of an earlier one.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index/idxfile.h"

class KoTransactionMgr;

constexpr int kTxIdxNoClient = -1;        // a client without private lists, or a cursor off pairs
constexpr int kTxIdxAlreadyDeleted = -2017;
constexpr int kTxIdxValueNotFound = -2099;
constexpr int kTxIdxRunNotServed = 1;      // MoveRun on a view with private changes: step by Move

// Key and value bytes of the merged view; short ones (all the usual index keys) stay inline.
using KoTxBytes = std::string;

struct KoTxClientKey {
  uint64_t client = 0;   // the client's identity
  uint32_t session = 0;  // the serial of its session
  auto operator<=>(const KoTxClientKey&) const = default;
};

// A cursor of the merged view. Its position is a pair (key, side, value) in merged order;
// every move searches both sides afresh from there, so a change of either side between moves
// never leaves it on a stale entry. The one shortcut: on a stored pair that its stored cursor
// still stands on (synced), placed at the tree's current epoch, the stored side steps from
// there instead of searching; and with no private changes in the tree the move is the stored
// cursor's own. KoTxIndexFile::CopyCursor copies each field by name: a field added here is added
// there too.
struct KoTxIndexCursor {
  KoTxClientKey client;
  IdxCursor* stored = nullptr;  // owned
  int16_t tree = -1;
  bool merged = false;          // placed by a merged operation
  bool onPair = false;
  int8_t side = 0;              // -1 before every pair of the key, 0 private, 1 stored
  int8_t edge = 0;              // -1 before the first pair, 1 after the last, 0 at the position
  bool synced = false;          // side 1 and the stored cursor stands on this pair
  // The file's count of outermost commits when the cursor was placed: a private pair it stands
  // on may since have been written into the file.
  uint32_t commits = 0;
  KoTxBytes key;
  KoTxBytes value;
};

class KoTxIndexFile {
 public:
  explicit KoTxIndexFile(KoTransactionMgr* txMgr = nullptr);
  ~KoTxIndexFile();
  KoTxIndexFile(const KoTxIndexFile&) = delete;
  KoTxIndexFile& operator=(const KoTxIndexFile&) = delete;

  IdxFile& file() { return file_; }

  int Create(const char* path, uint32_t granuleSize, uint32_t initialSize, uint16_t growthStep, uint16_t userWord,
             uint8_t byteOrder, uint16_t modeFlags, KoTypeMgr* types, KoLocalTransactionMgr* txMgr);
  int Open(const char* path, uint16_t modeFlags, int16_t* numberOfTrees, KoTypeMgr* types,
           KoLocalTransactionMgr* txMgr);
  // Drops every client's private changes, then closes the file.
  int Close();
  int Remove(const char* path) { return file_.Remove(path); }
  int Flush() { return file_.Flush(); }
  KoTxParticipant* AddParticipant(KoTxParticipant* next) { return file_.AddParticipant(next); }
  int GetTreeInfo(int n, int* nameLength, char* name, IdxTreeInfo* info, uint16_t* segmentCount, IdxKeySeg* segments,
                  int position) {
    return file_.GetTreeInfo(n, nameLength, name, info, segmentCount, segments, position);
  }
  int CreateTree(const char* name, uint16_t nodeSize, uint16_t chainPageSize, uint8_t treeFlags, uint8_t valueSize,
                 uint16_t segmentCount, const IdxKeySeg* segments, int16_t* treeNumber, int16_t cacheCapacity) {
    return file_.CreateTree(name, nodeSize, chainPageSize, treeFlags, valueSize, segmentCount, segments, treeNumber,
                            cacheCapacity);
  }
  int OpenTree(int position, const char* name, uint16_t* segmentCount, IdxKeySeg* segments, int16_t* treeNumber,
               int16_t cacheCapacity) {
    return file_.OpenTree(position, name, segmentCount, segments, treeNumber, cacheCapacity);
  }

  // The client's transaction level: above 0 its changes are private. A level raised here makes
  // the client's record; CommitToLevel and AbortToLevel lower it.
  int EnterLevel(const KoTxClientKey& client, int16_t level);
  int16_t LevelOf(const KoTxClientKey& client) const;

  uint32_t GetNumKeys(const KoTxClientKey& client, int tree);
  int Seek(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t* valueLength,
           uint8_t* value, int mode);
  int First(int tree, KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value);
  int Last(int tree, KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value);
  int Move(KoTxIndexCursor* c, int byKey, int16_t* n, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
           uint8_t* value);
  // IdxFile::MoveRun where the cursor's view is the stored tree (no private changes in it);
  // otherwise kTxIdxRunNotServed, the cursor untouched, and the caller steps by Move.
  int MoveRun(KoTxIndexCursor* c, int max, const IdxRunSink& sink, int* taken);
  int Insert(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
             const uint8_t* value);
  // mode 3: the key with all its values; otherwise the pair under the cursor.
  int Delete(KoTxIndexCursor* c, int mode);
  int GetCursorKey(KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key);
  // IdxFile::Rekey for a client without private lists. With them, a pair the transaction
  // inserted gets the new key bytes in its list; any other answers kTxIdxNoClient (the caller
  // then removes and inserts the pair).
  int Rekey(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key);
  // Gives fill the value of each pair the client's lists show in the tree; fill may rewrite bytes
  // the tree's order ignores, in place, before the lists are written.
  int RefillValues(const KoTxClientKey& client, int tree, const std::function<void(uint8_t*, uint32_t)>& fill);
  // Gives fill the key of each visible pair the transaction made in a tree without duplicate
  // keys (the pairs Rekey rewrites in place); fill may rewrite bytes the tree's order ignores.
  int RefillKeys(const KoTxClientKey& client, int tree, const std::function<void(uint8_t*, uint32_t)>& fill);
  // Whether a merged cursor of a client with private lists stands on a pair whose key equals
  // this one in the tree's order: a delete under it then needs no search of its own.
  bool OnKey(const KoTxIndexCursor* c, int tree, uint8_t keyLength, const uint8_t* key) const;
  // The keys of the stored leaf the cursor's last search found its key in, when that search saw
  // the stored pairs only (its client had no private changes in the tree): IdxFile::VisitPlacedLeaf.
  // A cursor placed through the merged view visits nothing.
  int VisitStoredLeaf(const KoTxIndexCursor* c,
                      const std::function<void(const uint8_t* key, uint32_t keyLength)>& visit) {
    return c && !c->merged ? file_.VisitPlacedLeaf(c->stored, visit) : 0;
  }

  int NewCursor(const KoTxClientKey& client, KoTxIndexCursor** out, int tree);
  int CopyCursor(KoTxIndexCursor* dst, const KoTxIndexCursor* src);
  void FreeCursor(KoTxIndexCursor** c);

  // Level 0 writes the client's surviving changes into the file in one storage transaction
  // (nested in the caller's when one is open) and empties the lists; a failed write leaves the
  // file as it was and the lists as they were. Every tree is processed; the first error is
  // answered.
  int CommitToLevel(const KoTxClientKey& client, int16_t level);
  int AbortToLevel(const KoTxClientKey& client, int16_t level);
  // Frees the client's lists (its session ended); -1 when it has none.
  int DropClient(const KoTxClientKey& client);
  // The two halves of the outermost commit, for a transaction that commits several files in
  // one storage transaction: write the surviving changes, and once the storage commit holds,
  // forget them.
  int WriteChanges(const KoTxClientKey& client);
  void ForgetChanges(const KoTxClientKey& client);
  bool HasClient(const KoTxClientKey& client) const { return clients_.count(client) != 0; }

  struct Pair;
  struct PairLess;
  struct TreeChanges;
  struct ClientChanges;

 private:
  // The client's record, through a one-entry memory of the last one found (a move asks for it
  // on every step); forgetLookup before any record leaves clients_.
  ClientChanges* clientOf(const KoTxClientKey& client) const;
  void forgetLookup() const { lastClient_ = nullptr; }
  TreeChanges* changesFor(const KoTxClientKey& client, int tree, bool create, int* status);
  TreeChanges* viewFor(KoTxIndexCursor* c, int tree);
  int place(KoTxIndexCursor* c, TreeChanges* t, bool forward);
  // Seek of a whole key in a tree without duplicate keys (mode 0), under guarded().
  int seekUnique(TreeChanges* t, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t* valueLength,
                 uint8_t* value);
  // First or last pair of a tree as the client sees it; runs under guarded().
  int atEdge(int tree, KoTxIndexCursor* c, bool first, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
             uint8_t* value);
  // Whether the stored cursor of c stands where c's position says, with nothing changed in the
  // stored tree since it was placed: a stored step from it then equals a fresh search.
  bool storedInStep(const KoTxIndexCursor& c, const TreeChanges* t) const;
  // The merged position taken from the stored cursor after a move of its own.
  int takeStored(KoTxIndexCursor* c, const TreeChanges* t, int rc);
  // Makes a cursor placed outside the merged view (its client had no private changes then) a
  // merged cursor at its stored cursor's position.
  void adoptStored(KoTxIndexCursor* c, const TreeChanges* t);
  int storedStep(IdxCursor* sc, int16_t n, bool byKey, KoTxBytes& key, KoTxBytes& value);
  int storedAtOrAbove(TreeChanges* t, IdxCursor* sc, const KoTxIndexCursor& from, bool strict,
                      KoTxBytes& key, KoTxBytes& value);
  int nextStored(TreeChanges* t, IdxCursor* sc, const KoTxIndexCursor& from, bool forward,
                 KoTxBytes& key, KoTxBytes& value);
  int privateDelete(TreeChanges* t, KoTxIndexCursor* c, int16_t level);
  int privateRekey(int tree, KoTxIndexCursor* c, uint8_t keyLength, const uint8_t* key);
  int adoptStoredPair(KoTxIndexCursor* c);
  int storedOnPair(KoTxIndexCursor* c, int mode);
  int copyOut(const KoTxIndexCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value);
  // A cursor left on a private pair that an outermost commit has written since stands on the
  // stored pair it became, so that the next step does not reach that pair a second time.
  int settleWritten(KoTxIndexCursor* c, TreeChanges* t);

  IdxFile file_;
  KoTransactionMgr* txMgr_;
  std::map<KoTxClientKey, std::unique_ptr<ClientChanges>> clients_;
  mutable KoTxClientKey lastKey_;
  mutable ClientChanges* lastClient_ = nullptr;
  // Views without private changes, for merged cursors of a client whose lists went away.
  std::vector<std::unique_ptr<TreeChanges>> plain_;
  uint32_t commits_ = 0;  // outermost commits whose changes reached the file
};

// The index files of one transaction that hold private changes; the transaction commits and
// aborts them together, the outermost commit of all of them in one storage transaction.
class KoTxIndexFileList {
 public:
  explicit KoTxIndexFileList(KoTransactionMgr* txMgr = nullptr) : txMgr_(txMgr) {}
  int Add(KoTxIndexFile* file);
  int Remove(KoTxIndexFile* file);  // -502 when absent
  int EnterLevelAll(const KoTxClientKey& client, int16_t level);
  int CommitAll(const KoTxClientKey& client, int16_t level);
  int AbortAll(const KoTxClientKey& client, int16_t level);
  int DropClient(const KoTxClientKey& client);
  size_t size() const { return files_.size(); }

 private:
  KoTransactionMgr* txMgr_;
  std::vector<KoTxIndexFile*> files_;  // sorted by address
};

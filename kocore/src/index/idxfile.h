#pragma once
// Index files (layout in idxformat.h): a block file of named B-trees behind a header block that
// keeps each tree's key count, generation and count-unreliable flag, and a directory block that
// describes every tree. The tree number of every operation is an index into the tree table of
// this process; tree ids are what the file stores.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block/blkhandle.h"
#include "index/idxtree.h"
#include "tx/kotxpart.h"

class KoTypeMgr;
class KoLocalTransactionMgr;
class IdxFileParticipant;

struct IdxTreeSlot {
  uint16_t id = 0;  // 0: free entry
  uint16_t generation = 0;
  uint32_t keyCount = 0;
  uint32_t savedCount = 0;
  std::unique_ptr<IdxTree> tree;
  bool openAtBegin = false;  // the tree was open when the transaction began
  std::string name;          // kept for a tree created since the file was opened
  uint8_t unreliable = 0;
  // What the header on disk said at the last read or write (shared files merge against it).
  uint32_t syncedCount = 0;
  uint16_t syncedGeneration = 0;
};

struct IdxTreeInfo {
  uint16_t treeId = 0;
  uint16_t nodeSize = 0;
  uint16_t chainSize = 0;
  uint8_t flags = 0;
  uint8_t valueSize = 0;
};

struct IdxFileInfo {
  uint8_t userWord = 0;
  uint8_t byteOrder = 0;
  uint16_t mode = 0;
  uint16_t granuleSize = 0;
  uint16_t trees = 0;
  uint16_t openedTrees = 0;
};

class IdxFile {
 public:
  IdxFile();
  ~IdxFile();
  IdxFile(const IdxFile&) = delete;
  IdxFile& operator=(const IdxFile&) = delete;

  int Create(const char* path, uint32_t granuleSize, uint32_t initialSize, uint16_t growthStep,
             uint16_t userWord, uint8_t byteOrder, uint16_t modeFlags, KoTypeMgr* types,
             KoLocalTransactionMgr* txMgr);
  int Open(const char* path, uint16_t modeFlags, int16_t* numberOfTrees, KoTypeMgr* types,
           KoLocalTransactionMgr* txMgr);
  int Close();
  int CloseIfOpen();
  int Remove(const char* path);
  int Flush();
  KoTxParticipant* AddParticipant(KoTxParticipant* next);

  IdxTree* GetTree(int n, int* status);
  int CreateTree(const char* name, uint16_t nodeSize, uint16_t chainPageSize, uint8_t treeFlags,
                 uint8_t valueSize, uint16_t segmentCount, const IdxKeySeg* segments, int16_t* treeNumber,
                 int16_t cacheCapacity);
  int OpenTree(int position, const char* name, uint16_t* segmentCount, IdxKeySeg* segments,
               int16_t* treeNumber, int16_t cacheCapacity);
  int GetTreeInfo(int n, int* nameLength, char* name, IdxTreeInfo* info, uint16_t* segmentCount,
                  IdxKeySeg* segments, int position);
  uint32_t GetNumKeys(int n);
  // Takes the trees' counts and generations from the header when other processes may write the
  // file, so that cached nodes they changed are read again; 0 or an error.
  int TakeOthersChanges();
  int GetInfo(IdxFileInfo* info);

  int Seek(int tree, IdxCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t* valueLength,
           uint8_t* value, int mode);
  int First(int tree, IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value);
  int Last(int tree, IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value);
  int Move(IdxCursor* c, int byKey, int16_t* n, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
           uint8_t* value);
  // IdxTree::MoveRun on the cursor's tree.
  int MoveRun(IdxCursor* c, int max, const IdxRunSink& sink, int* taken);
  int Insert(int tree, IdxCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
             const uint8_t* value);
  int Delete(IdxCursor* c, int mode);
  // IdxTree::DeleteNeighbours on the cursor's tree.
  int DeleteNeighbours(IdxCursor* c, const std::function<bool(const uint8_t* key)>& wanted, int* removed);
  // IdxTree::InsertNeighbours on the cursor's tree.
  int InsertNeighbours(IdxCursor* c, IdxPairFeed& feed, int* added);
  // IdxTree::Rekey on the tree.
  int Rekey(int tree, IdxCursor* c, uint8_t keyLength, const uint8_t* key);
  int NewCursor(IdxCursor** out, int tree);
  void FreeCursor(IdxCursor** cursor);
  int CopyCursor(IdxCursor* dst, const IdxCursor* src);
  int CompareCursors(const IdxCursor* a, const IdxCursor* b);
  int GetCursorKey(IdxCursor* c, uint8_t* keyLength, uint8_t* key);
  // IdxTree::VisitPlacedLeaf on the cursor's tree; visit is also given the key width.
  int VisitPlacedLeaf(const IdxCursor* c, const std::function<void(const uint8_t* key, uint32_t keyLength)>& visit);

  bool isOpen() const { return handle_ != nullptr; }
  bool shared() const;
  bool othersMayWrite() const;
  BlkFile* blockFile() const { return handle_ ? handle_->File() : nullptr; }
  uint32_t headerBlock() const { return headerBlock_; }
  uint32_t directoryBlock() const { return dirBlock_; }

 private:
  friend class IdxFileParticipant;
  int readHeader(std::vector<uint8_t>& image);
  int mergeHeader();
  int writeHeader();
  int readDirectory(std::vector<uint8_t>& dir);
  int writeDirectory(const std::vector<uint8_t>& dir);
  int findSlot(const std::vector<uint8_t>& dir, int position, int treeId, const char* name,
               uint32_t* offset) const;
  int createTree(const char* name, uint16_t nodeSize, uint16_t chainPageSize, uint8_t treeFlags,
                 uint8_t valueSize, uint16_t segmentCount, const IdxKeySeg* segments, int16_t* treeNumber,
                 int16_t cacheCapacity, uint16_t givenId);
  int checkTree(int n, bool access);
  int recordChange(int n);
  // recordChange for count changes of tree n made together, the header written once.
  int recordChanges(int n, int count);
  void closeAll();
  int TxBegin();
  int TxAbort();

  std::unique_ptr<BlkHandle> handle_;
  KoTypeMgr* types_ = nullptr;
  uint32_t headerBlock_ = 0;
  uint32_t dirBlock_ = 0;
  uint16_t dirSize_ = 0;
  uint16_t dirChanges_ = 0;
  uint16_t fileChanges_ = 0;
  std::vector<uint8_t> header_;
  uint8_t byteOrder_ = 1;
  uint8_t userWord_ = 0;
  uint16_t numTrees_ = 0;
  uint16_t openedTrees_ = 0;
  std::vector<IdxTreeSlot> table_;
  IdxFileParticipant* participant_ = nullptr;  // owned by the block file's participant chain
  // Each tree object made here starts its epochs in a range of its own, so that a cursor left
  // from a dropped tree never matches the epoch of the tree made in its place.
  uint64_t nextEpoch_ = 1;
  void takeEpochs(IdxTree* tree);
};

// The index file's link in its block file's chain of transaction participants.
class IdxFileParticipant : public KoTxParticipant {
 public:
  IdxFileParticipant(IdxFile* file, KoTxParticipant* next) : KoTxParticipant(next), file_(file) {}
  int Begin() override;
  int Commit() override;
  int Abort() override;
  void forgetFile() { file_ = nullptr; }

 private:
  IdxFile* file_;
};

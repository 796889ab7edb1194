// Private index changes follow client sessions: a session's changes are its own, a later
// session of the same process starts without them, and its end drops them from every file.
#include "object/kotxsessions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "index/idxformat.h"
#include "support/bytekeys.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

struct IndexFolder {
  kolutest::TempDir dir;
  KoTxIndexFile file;
  int16_t tree = -1;
  IndexFolder() {
    std::string path = dir.file("s.idx");
    EXPECT_EQ(file.Create(path.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr), 0);
    IdxKeySeg s = kolutest::byteSeg(8);
    EXPECT_EQ(file.CreateTree("t", 498, 498, 0, 14, 1, &s, &tree, 10), 0);
  }
  ~IndexFolder() { file.Close(); }
  int insert(const KoTxClientKey& client, uint32_t k) {
    KoTxIndexCursor* c = nullptr;
    EXPECT_EQ(file.NewCursor(client, &c, -1), 0);
    auto key = kolutest::numberKey(k), value = kolutest::numberValue(k);
    int rc = file.Insert(tree, c, 8, key.data(), 14, value.data());
    file.FreeCursor(&c);
    return rc;
  }
};

TEST(TxIndexSessionsTest, ASessionsEndDropsItsChangesFromEveryFile) {
  IndexFolder one, two;
  KoTxIndexSessions sessions;
  sessions.AddFile(&one.file);
  sessions.AddFile(&two.file);
  auto first = std::make_unique<KoClientSession>(42, KoString("client"));
  KoTxClientKey key = sessions.Enroll(first.get());
  EXPECT_EQ(sessions.Enroll(first.get()), key);
  for (IndexFolder* f : {&one, &two}) {
    ASSERT_EQ(f->file.EnterLevel(key, 1), 0);
    ASSERT_EQ(f->insert(key, 7), 0);
    EXPECT_EQ(f->file.GetNumKeys(key, f->tree), 1u);
  }
  // A later connection of the same process is another client.
  KoClientSession second(42, KoString("client"));
  KoTxClientKey next = sessions.Enroll(&second);
  EXPECT_NE(next, key);
  EXPECT_EQ(one.file.GetNumKeys(next, one.tree), 0u);
  first->End();
  for (IndexFolder* f : {&one, &two}) EXPECT_FALSE(f->file.HasClient(key));
  // The local client has a key of its own that no session takes.
  EXPECT_EQ(KoTxIndexSessions::KeyOf(nullptr), KoTxClientKey{});
  EXPECT_NE(next, KoTxClientKey{});
}

TEST(TxIndexSessionsTest, ListenerThatGoesFirstLeavesTheSessionsAlone) {
  KoClientSession session(1, KoString("c"));
  {
    KoTxIndexSessions sessions;
    sessions.Enroll(&session);
  }
  session.End();  // must not reach the destroyed listener
  EXPECT_TRUE(session.IsEnded());
}

}  // namespace

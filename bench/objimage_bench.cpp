// Member-wise store and load of a class with 20 fixed and 5 variable members, against the
// serialiser an application writes by hand for the same fields before handing the bytes to a
// key-value store: little-endian fields, texts with a 16-bit length, bounds-checked on load.
// Both reuse one output buffer; "allocs" counts heap allocations per object in the timed loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "object/objbuffer.h"
#include "object/objstream.h"

namespace {

// Counts calls to the global operator new in the whole process. Each benchmark reads it just
// before and just after its timed loop and divides the difference by the iterations, so setup is
// left out.
std::atomic<uint64_t> gAllocs{0};

}  // namespace

// The counting allocator pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++gAllocs;
  // malloc(0) may return null without being out of memory, so a request for zero bytes asks for
  // one and null always means failure.
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kInts = 8, kShorts = 4, kDoubles = 4, kWords = 4, kTexts = 5;

class Row : public KoObject {
 public:
  // Must equal the descid the Fixture gives the class description.
  KoClassId GetClassId() const override { return KoClassId(100, 0); }
  int32_t ints[kInts] = {};
  int16_t shorts[kShorts] = {};
  double doubles[kDoubles] = {};
  uint32_t words[kWords] = {};
  KoString texts[kTexts];
};

// Turns a running member index into a byte offset by subtracting the size of each group it passes.
// Index 13 becomes 5 after the ints and 1 after the shorts, which gives doubles[1] at base[2] + 8.
// The index must be below 25, as nothing here checks it.
int RowOffsets(KoClassId&, int i) {
  static const int base[] = {KO_MEMBER_OFFSET(Row, ints), KO_MEMBER_OFFSET(Row, shorts),
                             KO_MEMBER_OFFSET(Row, doubles), KO_MEMBER_OFFSET(Row, words),
                             KO_MEMBER_OFFSET(Row, texts)};
  if (i < kInts) return base[0] + i * 4;
  i -= kInts;
  if (i < kShorts) return base[1] + i * 2;
  i -= kShorts;
  if (i < kDoubles) return base[2] + i * 8;
  i -= kDoubles;
  if (i < kWords) return base[3] + i * 4;
  i -= kWords;
  return base[4] + i * static_cast<int>(sizeof(KoString));
}

struct Fixture {
  Fixture() {
    cls = new KoMetaPersClass();
    cls->typeName = "Row";
    cls->descid = KoClassId(100, 0);
    cls->offsets = &RowOffsets;
    cls->instsize = sizeof(Row);
    auto add = [&](KoTypeId type, int n) {
      for (int i = 0; i < n; ++i) {
        KoTypeMember* m = new KoTypeMember();
        m->membername = KoString(static_cast<int>(cls->GetNumMember()));
        m->typeId = type;
        m->accmeth = KoACC_EMBEDDED;
        cls->AppendMember(m);
      }
    };
    // The order and counts of these calls must match the groups in RowOffsets, since a member's
    // position alone decides its offset.
    add(2, kInts);
    add(1, kShorts);
    add(3, kDoubles);
    add(6, kWords);
    add(11, kTexts);
    dict.AddClass(cls);
    KoMetaType* t = nullptr;
    dict.Get(&t, 100u);
    for (int i = 0; i < kInts; ++i) row.ints[i] = 1000 * i + 7;
    for (int i = 0; i < kShorts; ++i) row.shorts[i] = static_cast<int16_t>(-3 * i);
    for (int i = 0; i < kDoubles; ++i) row.doubles[i] = 1.5 * i;
    for (int i = 0; i < kWords; ++i) row.words[i] = 0xA0000000u + i;
    // Lengths 5, 28, 0, 1 and 20 cover the empty text as well as short and longer ones.
    const char* texts[kTexts] = {"alpha", "a somewhat longer text field", "", "x", "customer@example.com"};
    for (int i = 0; i < kTexts; ++i) row.texts[i] = texts[i];
  }
  KoClassDict dict;
  KoMetaPersClass* cls = nullptr;
  Row row;
};

Fixture& Fix() {
  // Built on the first call and then shared by all benchmarks, so a change to cls or row is seen
  // by those that run later.
  static Fixture f;
  return f;
}

// The hand-written serialiser.
void PutLE(std::vector<uint8_t>& out, size_t& at, const void* v, size_t n) {
  // There is no bounds check here; HandStore has to size the buffer first.
  std::memcpy(out.data() + at, v, n);
  at += n;
}

size_t HandStore(const Row& r, std::vector<uint8_t>& out) {
  // The fixed fields take 32 + 8 + 32 + 16 = 88 bytes. With the fixture's texts, 10 bytes of
  // lengths and 54 of characters bring it to 152.
  size_t need = sizeof(r.ints) + sizeof(r.shorts) + sizeof(r.doubles) + sizeof(r.words);
  for (const KoString& t : r.texts) need += 2 + t.Length();
  // The buffer grows but never shrinks, so the returned count, not out.size(), tells how much is
  // valid.
  if (out.size() < need) out.resize(need);
  size_t at = 0;
  PutLE(out, at, r.ints, sizeof(r.ints));
  PutLE(out, at, r.shorts, sizeof(r.shorts));
  PutLE(out, at, r.doubles, sizeof(r.doubles));
  PutLE(out, at, r.words, sizeof(r.words));
  for (const KoString& t : r.texts) {
    const uint16_t len = static_cast<uint16_t>(t.Length());
    PutLE(out, at, &len, 2);
    PutLE(out, at, t.StrGet(), len);
  }
  return at;
}

bool HandLoad(Row& r, const uint8_t* in, size_t size) {
  size_t at = 0;
  auto get = [&](void* v, size_t n) {
    // Since at never passes size, the subtraction cannot wrap, whereas at + n could overflow.
    if (size - at < n) return false;
    std::memcpy(v, in + at, n);
    at += n;
    return true;
  };
  // Fields are read in the order HandStore writes them. A failure part way leaves the earlier
  // fields of r already overwritten.
  if (!get(r.ints, sizeof(r.ints)) || !get(r.shorts, sizeof(r.shorts)) || !get(r.doubles, sizeof(r.doubles)) ||
      !get(r.words, sizeof(r.words))) {
    return false;
  }
  for (KoString& t : r.texts) {
    uint16_t len = 0;
    // The characters are read in place rather than through get, so their length is checked here
    // against what remains.
    if (!get(&len, 2) || size - at < len) return false;
    t = KoString(reinterpret_cast<const char*>(in + at), len);
    at += len;
  }
  return true;
}

void BM_HandStore(benchmark::State& state) {
  Fixture& f = Fix();
  // Larger than the 152 bytes needed, so HandStore never resizes it in the loop.
  std::vector<uint8_t> out(256);
  const uint64_t before = gAllocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HandStore(f.row, out));
  }
  state.counters["allocs"] = double(gAllocs - before) / double(state.iterations());
}
BENCHMARK(BM_HandStore);

// Arg 2: the body in one piece (a class of value members only); 1: member by member with the
// values moved straight (the path of classes with pointers, lazy references or sets); 0: member
// by member through the type manager.
void BM_MemberwiseStore(benchmark::State& state) {
  Fixture& f = Fix();
  // Both flags are set on every run because the class description is shared; argument 0 turns both
  // off.
  f.cls->useplain = state.range(0) == 2;
  f.cls->usedirect = state.range(0) == 1;
  KoBase base;
  KoObjBuffer buffer(512, 4, 0);
  KoObjStream os(&base, 0);
  os.Attach(&buffer);
  const KoObjHeader header(KoRef(KoObjId(0, 1, 0), 0, KoClassId(100, 0)));
  const uint64_t before = gAllocs;
  for (auto _ : state) {
    // The header is rewritten in every iteration and so counts in the time, while HandStore writes
    // none.
    os.WriteHeader(header);
    benchmark::DoNotOptimize(f.cls->StoreMembers(&f.row, &os, 8));
  }
  state.counters["allocs"] = double(gAllocs - before) / double(state.iterations());
  f.cls->useplain = true;
  f.cls->usedirect = true;
}
BENCHMARK(BM_MemberwiseStore)->Arg(2)->Arg(1)->Arg(0);

void BM_HandLoad(benchmark::State& state) {
  Fixture& f = Fix();
  std::vector<uint8_t> bytes(256);
  // HandLoad gets the 152 bytes written, not the vector's 256, so its bounds checks work against
  // the real end.
  const size_t n = HandStore(f.row, bytes);
  Row r;
  const uint64_t before = gAllocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HandLoad(r, bytes.data(), n));
  }
  state.counters["allocs"] = double(gAllocs - before) / double(state.iterations());
}
BENCHMARK(BM_HandLoad);

void BM_MemberwiseLoad(benchmark::State& state) {
  Fixture& f = Fix();
  f.cls->useplain = state.range(0) == 2;
  f.cls->usedirect = state.range(0) == 1;
  KoBase base;
  KoObjBuffer buffer(512, 4, 0);
  {
    // The writing stream lives only in this block, so it is gone before the reading stream
    // attaches to the same buffer.
    KoObjStream os(&base, 0);
    os.Attach(&buffer);
    os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, KoClassId(100, 0))));
    // The flags are already set, so the image is stored under the same settings it is loaded with.
    f.cls->StoreMembers(&f.row, &os, 8);
  }
  KoObjStream in(&base, 3);
  in.Attach(&buffer);
  Row r;
  const uint64_t before = gAllocs;
  for (auto _ : state) {
    // Returns to the first member behind the header, so each iteration loads the same image and
    // the header is not part of the timed work.
    in.Seek(KoOBJHEADER_LEN);
    benchmark::DoNotOptimize(f.cls->LoadMembers(&r, &in, 0));
  }
  state.counters["allocs"] = double(gAllocs - before) / double(state.iterations());
  f.cls->useplain = true;
  f.cls->usedirect = true;
}
BENCHMARK(BM_MemberwiseLoad)->Arg(2)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();

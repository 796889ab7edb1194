// Quickstart: an object database program. Usage: quickstart <folder>.
//
// First run (the folder holds no database yet): creates the dictionary and the database in the
// folder, enters the application's classes C and D (classes.h) into the dictionary, and stores
// a small graph of C and D objects that point to each other inside nested transactions; one
// inner level is aborted, and its objects never reach the database.
// Second run (a new process): opens the database, walks the extent of C (C and D objects in id
// order), loads an object again by its object id with its members and the objects it points to,
// and prints what it found.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "classes.h"
#include "quickdb.h"

namespace {

using quickstart::C;
using quickstart::CAllSet;
using quickstart::D;

int fail(const char* what, int rc) {
  std::fprintf(stderr, "quickstart: %s failed: %d\n", what, rc);
  return 1;
}

bool hasDatabase(const std::string& folder) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::path(folder) / "objects.dat", ignored);
}

void describe(const char* how, C* c) {
  std::printf("  %-10s %s %d: count %d, name \"%s\"", how, dynamic_cast<D*>(c) ? "D" : "C", c->number, c->count,
              c->name.StrGet());
  if (auto* d = dynamic_cast<D*>(c)) std::printf(", note \"%s\"", d->note.StrGet());
  if (c->next) std::printf(", next -> %d", c->next->number);
  std::printf("\n");
}

// Makes an object of the first run and stores it; the caller's pointer keeps the link.
template <class T>
T* make(KoBase& base, int16_t number, int32_t count, const char* name, C* next) {
  T* object = new T(&base);
  object->number = number;
  object->count = count;
  object->name = name;
  object->SetNext(next);
  return object;
}

int firstRun(KoBase& base) {
  int rc = base.BeginTransaction();
  C* one = make<C>(base, 1, 100, "first", nullptr);
  D* two = make<D>(base, 2, 200, "second", one);
  two->note = "a D points to a C";
  C* three = make<C>(base, 3, 300, "third", two);
  // Storing the last object with depth 3 stores everything it reaches: 3 -> 2 -> 1.
  if (rc > 0) rc = three->Store(KoDM_ALL);

  // An inner level whose objects are aborted.
  int inner = base.BeginTransaction();
  C* lost = make<C>(base, 99, 9900, "never stored", one);
  if (inner > 0 && lost->Store(KoDM_OBJECT) == 0) std::printf("stored object 99 inside an inner level\n");
  if (inner > 0) inner = base.AbortTransaction();
  std::printf("aborted the inner level: object 99 is gone\n");

  // A committed inner level.
  inner = base.BeginTransaction();
  D* four = make<D>(base, 4, 400, "fourth", three);
  four->note = "stored in a committed inner level";
  if (inner > 0) inner = four->Store(KoDM_OBJECT);
  if (inner == 0) inner = base.CommitTransaction();
  if (rc >= 0) rc = base.CommitTransaction();
  for (KoObject* o : {static_cast<KoObject*>(one), static_cast<KoObject*>(two), static_cast<KoObject*>(three),
                      static_cast<KoObject*>(four), static_cast<KoObject*>(lost)})
    o->Forget();
  if (rc < 0) return fail("storing the objects", rc);
  if (inner < 0) return fail("the inner levels", inner);
  std::printf("stored C 1, D 2 -> C 1, C 3 -> D 2 and D 4 -> C 3 in nested transactions\n");
  return 0;
}

int secondRun(KoBase& base) {
  // The extent of C: C and D objects in id order.
  CAllSet extent(&base);
  std::printf("the extent of C holds %d objects:\n", extent.GetNum());
  C* c = nullptr;
  KoRef last;
  int rc = 0;
  for (rc = extent.Get(c, 0, KoSM_START); rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
    describe("extent", c);
    last = c->GetRef();
    extent.Unget(c, nullptr, nullptr);
  }
  if (rc != KoSET_END) return fail("walking the extent", rc);

  // By reference: the last object, found again by its object id (the lazy reference's own load
  // comes later), with the objects its pointers lead to, loaded with it.
  rc = extent.Find(last.objId);
  if (rc == 0) rc = extent.Get(c, 0, KoSM_CURRENT);
  if (rc != 0 || !c) return fail("loading by reference", rc);
  describe("reference", c);
  for (C* p = c->next; p; p = p->next) describe("pointer", p);
  c->Forget();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quickstart <folder>\n");
    return 2;
  }
  KoString folder(argv[1]);
  if (InitKOLU("quickstart", nullptr) < 0) return fail("InitKOLU", -1);
  bool first = !hasDatabase(argv[1]);
  int rc = 0;
  if (first) {
    const char* step = "";
    rc = quickstart::CreateFolder(folder, &step);
    if (rc < 0) fail(step, rc);
    else std::printf("created the dictionary and the database in %s\n", argv[1]);
  }
  if (rc == 0) {
    quickstart::Database db;
    rc = db.Open(folder);
    if (rc != 0) {
      fail("opening the database", rc);
    } else {
      std::printf("%s run: opened %s\n", first ? "first" : "second", argv[1]);
      rc = first ? firstRun(db.Base()) : secondRun(db.Base());
      int closed = db.Close();
      if (closed < 0) rc = fail("closing the database", closed);
    }
  }
  DeinitKOLU();
  return rc == 0 ? 0 : 1;
}

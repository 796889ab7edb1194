#pragma once
// The registration of the system classes in a new dictionary: their descriptions made from the
// compiled static descriptions, the lazy-reference and set descriptions made by hand, and the
// index descriptions of the property classes, in a fixed order, each handed to a sink that
// stores it. The first failure ends the registration; what was handed over before stays.
#include <memory>
#include <vector>

#include "dict/kometatype.h"

class KoIndexDesc;

// Where the registration puts what it makes.
class KoToolClassSink {
 public:
  virtual ~KoToolClassSink() = default;
  // Stores a description with its members, base entries and index descriptions and releases it;
  // takes it over whatever the answer.
  virtual int Keep(KoMetaType* desc) = 0;
  // Takes over an index object (an index description, its definition or a key entry) that a
  // kept description refers to.
  virtual void Adopt(KoObject* part) = 0;
};

// The in-memory dictionary's sink: descriptions enter its class table, with their factories from
// the application's table or else from the system factory table, as a stored description gets
// them when it is loaded. The index objects live as long as this holder, which must therefore
// outlive the dictionary's use of them.
class KoToolClassTable : public KoToolClassSink {
 public:
  explicit KoToolClassTable(KoClassDict* dict) : dict_(dict) {}
  int Keep(KoMetaType* desc) override;
  void Adopt(KoObject* part) override;

 private:
  KoClassDict* dict_;
  std::vector<std::unique_ptr<KoObject>> parts_;
};

// Gives a description without a factory entry the system factory table's entry of its class
// number: factory, offsets and instance size. 1 when one was attached, else 0.
int KoAttachSystemFactory(KoMetaType* desc);

// Makes the description of one compiled class in the dictionary, appends the index descriptions
// of the null-terminated array (may be null) and hands it to the sink.
int KoRegisterToolClass(KoClassDict* dict, const KoStaticSystemClass* s, KoIndexDesc* const* indexes,
                        KoToolClassSink& sink);
// Registers KoObject and every system class in order; 0 or the first failure.
int KoRegisterToolClasses(KoClassDict* dict, KoToolClassSink& sink);

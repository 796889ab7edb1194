#pragma once
// The collating strings: texts that sort by a built-in collation of the Windows-1252 character
// set. KoIString (type 20) orders lower case just before upper case of the same letter;
// KoCaseIString (type 21) ignores case and, on request (flag 0x20 of the first operand), lets
// accents decide. Accented letters sort with their base letter, the ligatures and sharp s
// expand to two letters, the Scandinavian letters follow Z.
//
// Each value is an owned text (null for the empty text, as KoString) and a flag byte:
//   0x80  the text already is a sort key: compares take its bytes as weights
//   0x40  marks the plain disk form; no effect on compares
//   0x20  KoCaseIString, first operand: accents count
// Constructors, the copy constructor and assignment from a C string set the flags to 0; the
// assignments from a value of the class copy them.
#include <cstdint>

#include "kotypes/kotypeentry.h"
#include "kotypes/kotypes_export.h"

// Text and flags, and the members both classes share; the classes add what depends on the
// collation. Not used on its own.
class KOTYPES_API KoCollatingString {
 public:
  // The number read from the text by atoi or atof; 0 when empty.
  explicit operator int() const;
  explicit operator short() const;
  explicit operator double() const;

  uint16_t operator!() const { return text_ == nullptr; }
  char& operator[](int i) { return text_[i]; }
  const char& operator[](int i) const { return text_[i]; }

  const char* StrGet() const { return text_ ? text_ : ""; }
  const char* Raw() const { return text_; }  // null for the empty text
  uint32_t Length() const;
  uint8_t FlagsGet() const { return flags_; }
  void FlagsSet(uint8_t flags) { flags_ = flags; }

  void Insert(const KoCollatingString& s, uint16_t pos);
  void Replace(const KoCollatingString& s, uint16_t pos);
  void Fill(uint16_t n, char c);
  void Expand(uint16_t n, char c);
  void SpaceToZero();
  void ZeroToSpace();
  // Byte-exact search, no collation; -1 when s does not occur.
  int SubStringPos(const KoCollatingString& s) const;
  void Cut(uint16_t pos, uint16_t n);
  // Windows-1252 case mapping: a-z, 0xE0-0xFE but 0xF7, 0x9C -> 0x8C, 0xFF -> 0x9F.
  void ToUpper();
  void ToLower();

 protected:
  KoCollatingString() noexcept = default;
  ~KoCollatingString();
  void assignText(const char* s);
  void assignCounted(const char* s, uint16_t n);
  void assignFormatted(const char* format, double value);
  void assignFormatted(const char* format, long value);
  void assignFormatted(const char* format, unsigned long value);
  void append(const char* s);
  void copyInto(KoCollatingString& out, uint16_t pos, uint16_t n) const;
  void moveFrom(KoCollatingString& other) noexcept;

  char* text_ = nullptr;
  uint8_t flags_ = 0;
};

class KOTYPES_API KoIString : public KoCollatingString {
 public:
  KoIString() noexcept = default;
  ~KoIString() = default;
  KoIString(const KoIString& other);
  KoIString(KoIString&& other) noexcept;
  explicit KoIString(char c);
  KoIString(const char* s);
  KoIString(const char* s, uint16_t n);
  explicit KoIString(int value);       // "%d"; also the system's long ("%ld")
  explicit KoIString(short value);     // "%d"
  explicit KoIString(unsigned value);  // "%lu"; the system's unsigned long
  explicit KoIString(double value);    // "%f"

  KoIString& operator=(const KoIString& other);
  KoIString& operator=(KoIString&& other) noexcept;
  KoIString& operator=(const char* s);
  KoIString& operator+=(const KoIString& other);
  KoIString Copy(uint16_t pos, uint16_t n) const;

  // Primary weight of a byte; second receives 0, an accent class 1-8, or above 8 a second
  // primary weight (an expansion to two letters).
  static uint8_t CollateWeight(uint8_t byte, uint8_t& second);
  // Collation order of a and b over count weights (0: all); flags as above. <0, 0, >0.
  static int CollateCompare(const char* a, const char* b, uint16_t count, uint8_t flagsA, uint8_t flagsB);
  // The sort key of src: weights, expansions as two bytes, accents dropped. n = 0: all of it and
  // a zero, answering the bytes including the zero; n > 0: at most n bytes, with a zero only when
  // the key ended before n (and then counted).
  static short CollateSortKey(char* dst, const char* src, uint16_t n);
  // Sort-key bytes of count values with their terminators: values in memory (bit 8 of format),
  // or one disk form (flag, 16-bit length, texts), whose stored length counts when it is a key.
  static uint32_t CollateKeyLen(const void* texts, KoDataFormat format, uint32_t count);
};

class KOTYPES_API KoCaseIString : public KoCollatingString {
 public:
  KoCaseIString() noexcept = default;
  ~KoCaseIString() = default;
  KoCaseIString(const KoCaseIString& other);
  KoCaseIString(KoCaseIString&& other) noexcept;
  explicit KoCaseIString(char c);
  KoCaseIString(const char* s);
  KoCaseIString(const char* s, uint16_t n);
  explicit KoCaseIString(int value);
  explicit KoCaseIString(short value);
  explicit KoCaseIString(unsigned value);
  explicit KoCaseIString(double value);

  KoCaseIString& operator=(const KoCaseIString& other);
  KoCaseIString& operator=(KoCaseIString&& other) noexcept;
  KoCaseIString& operator=(const char* s);
  KoCaseIString& operator+=(const KoCaseIString& other);
  KoCaseIString Copy(uint16_t pos, uint16_t n) const;

  static uint8_t CollateWeight(uint8_t byte, uint8_t& second);
  static int CollateCompare(const char* a, const char* b, uint16_t count, uint8_t flagsA, uint8_t flagsB);
  static short CollateSortKey(char* dst, const char* src, uint16_t n);
  static uint32_t CollateKeyLen(const void* texts, KoDataFormat format, uint32_t count);
};

static_assert(sizeof(KoIString) == sizeof(KoCollatingString) && sizeof(KoCaseIString) == sizeof(KoCollatingString),
              "the classes add no fields");

KOTYPES_API KoIString operator+(const KoIString& a, const KoIString& b);
KOTYPES_API uint16_t operator==(const KoIString& a, const KoIString& b);
KOTYPES_API uint16_t operator!=(const KoIString& a, const KoIString& b);
KOTYPES_API uint16_t operator<(const KoIString& a, const KoIString& b);
KOTYPES_API uint16_t operator>(const KoIString& a, const KoIString& b);
KOTYPES_API uint16_t operator<=(const KoIString& a, const KoIString& b);
KOTYPES_API uint16_t operator>=(const KoIString& a, const KoIString& b);

KOTYPES_API KoCaseIString operator+(const KoCaseIString& a, const KoCaseIString& b);
KOTYPES_API uint16_t operator==(const KoCaseIString& a, const KoCaseIString& b);
KOTYPES_API uint16_t operator!=(const KoCaseIString& a, const KoCaseIString& b);
KOTYPES_API uint16_t operator<(const KoCaseIString& a, const KoCaseIString& b);
KOTYPES_API uint16_t operator>(const KoCaseIString& a, const KoCaseIString& b);
KOTYPES_API uint16_t operator<=(const KoCaseIString& a, const KoCaseIString& b);
KOTYPES_API uint16_t operator>=(const KoCaseIString& a, const KoCaseIString& b);

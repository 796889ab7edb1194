#pragma once
// KoString: the text value of the system (type code 11). It owns one zero-ended buffer, copied
// on construction and assignment; a null buffer is the empty text. Buffers come from kotypes'
// own heap and are freed only by KoString. Positions and counts of the editing members are
// 16-bit: they do not reach past character 65535.
//
// Allocation failures are reported to kotypes' out-of-memory handler; the value then keeps its
// previous text (a constructor leaves it empty).
#include <cstdint>

#include "kotypes/kotypes_export.h"

class KOTYPES_API KoString {
 public:
  KoString() noexcept = default;
  ~KoString();
  KoString(const KoString& other);
  KoString(KoString&& other) noexcept;
  explicit KoString(char c);              // c = 0 gives the empty text
  KoString(const char* s);                // null or "" gives the empty text
  KoString(const char* s, uint16_t n);    // at most n characters of s; n = 0 gives the empty text
  // Decimal texts ("%d", "%d", "%lu", "%lg"). The system's long is this platform's int32_t, so
  // the int constructor serves it; the unsigned one serves its unsigned long.
  explicit KoString(int value);
  explicit KoString(short value);
  explicit KoString(unsigned value);
  explicit KoString(double value);

  // The number read from the text by atoi (int, short) or atof (double); 0 when empty.
  explicit operator int() const;
  explicit operator short() const;
  explicit operator double() const;

  KoString& operator=(const KoString& other);
  KoString& operator=(KoString&& other) noexcept;
  KoString& operator=(const char* s);
  KoString& operator+=(const KoString& other);

  uint16_t operator!() const { return text_ == nullptr; }
  // The caller keeps i inside the text; the text must not be empty.
  char& operator[](int i) { return text_[i]; }
  const char& operator[](int i) const { return text_[i]; }

  // The text; "" (a shared constant) when empty, never null.
  const char* StrGet() const { return text_ ? text_ : ""; }
  // The owned buffer itself: null for the empty text. The compares tell a null text from an
  // allocated empty one (the latter sorts after it).
  const char* Raw() const { return text_; }
  // Length in bytes, without the terminator.
  uint32_t Length() const;

  void Insert(const KoString& s, uint16_t pos);
  void Replace(const KoString& s, uint16_t pos);
  void Fill(uint16_t n, char c);
  void Expand(uint16_t n, char c);
  void ToUpper();
  void ToLower();
  void SpaceToZero();
  void ZeroToSpace();
  int SubStringPos(const KoString& s) const;
  void Cut(uint16_t pos, uint16_t n);
  KoString Copy(uint16_t pos, uint16_t n) const;

 private:
  char* text_ = nullptr;
};

static_assert(sizeof(KoString) == sizeof(char*), "a KoString is one text pointer");

KOTYPES_API KoString operator+(const KoString& a, const KoString& b);
// Unsigned byte order of the texts; the empty text sorts before every other. Results 1 or 0.
KOTYPES_API uint16_t operator==(const KoString& a, const KoString& b);
KOTYPES_API uint16_t operator!=(const KoString& a, const KoString& b);
KOTYPES_API uint16_t operator<(const KoString& a, const KoString& b);
KOTYPES_API uint16_t operator>(const KoString& a, const KoString& b);
KOTYPES_API uint16_t operator<=(const KoString& a, const KoString& b);
KOTYPES_API uint16_t operator>=(const KoString& a, const KoString& b);

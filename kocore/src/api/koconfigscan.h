#pragma once
// The token scanner of the configuration file. A file is a sequence of KEY = VALUE triples:
//   - space, tab, CR, LF and ';' separate tokens; '#' and '=' also end a token;
//   - '#' at the start of a token begins a comment that runs to the end of the line;
//   - '=' at the start of a token is a token of its own;
//   - a double quote begins a quoted section that takes every character up to the next double
//     quote (which ends the token at once) or the end of the line; characters collected before
//     the opening quote stay in front of it.
// CR LF reads as LF, as a text-mode stream reads it, so a quoted section ends before the CR.
#include <cstddef>
#include <cstdint>

#include "kopf/file.h"

inline constexpr size_t kConfigMaxToken = 511;  // characters of one token, without terminator

class KoConfigScanner {
 public:
  enum class Kind {
    kToken,    // text() holds the token (empty only for an empty quoted section)
    kEnd,      // end of the file: no further token
    kTooLong,  // the token does not fit the token buffer
  };

  // Reads the open file from its current position on; the caller keeps the handle.
  explicit KoConfigScanner(kopf::FileHandle file) : file_(file) {}
  KoConfigScanner(const KoConfigScanner&) = delete;
  KoConfigScanner& operator=(const KoConfigScanner&) = delete;

  Kind Next();
  const char* text() const { return token_; }
  size_t length() const { return length_; }
  // True when reading stopped at a read error rather than at the end of the file.
  bool failed() const { return failed_; }

 private:
  static constexpr int kNone = -2;  // no pushed-back character
  static constexpr int kEndOfFile = -1;  // the end of the file, or a read error
  static constexpr size_t kReadChunk = 4096;

  int get();
  int readByte();
  void pushBack(int c) { pushed_ = c; }
  bool append(int c);

  kopf::FileHandle file_;
  bool failed_ = false;
  uint8_t chunk_[kReadChunk] = {};
  size_t chunkLength_ = 0;
  size_t chunkAt_ = 0;
  int pushed_ = kNone;
  int lookahead_ = kNone;  // the character read after a CR that was not followed by LF
  char token_[kConfigMaxToken + 1] = {};
  size_t length_ = 0;
};

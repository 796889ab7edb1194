// Token scanner of the configuration file.
#include "koconfigscan.h"

namespace {

// The semicolon counts as blank space here, so Next() skips it between tokens and ends an unquoted
// token at it.
bool isSeparator(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';'; }

}  // namespace

// The result is a byte from 0 to 255 or kEndOfFile. After a read error failed_ stays set and the
// file is not read again.
int KoConfigScanner::readByte() {
  if (chunkAt_ == chunkLength_) {
    if (failed_) return kEndOfFile;
    int64_t n = kopf::readHere(file_, chunk_, sizeof chunk_);
    if (n <= 0) {
      failed_ = n < 0;
      return kEndOfFile;
    }
    chunkLength_ = static_cast<size_t>(n);
    chunkAt_ = 0;
  }
  return chunk_[chunkAt_++];
}

int KoConfigScanner::get() {
  if (pushed_ != kNone) {
    // The pushed-back character was handed out before lookahead_ was filled or used, so it has to
    // come first to keep file order.
    int c = pushed_;
    pushed_ = kNone;
    return c;
  }
  int c;
  if (lookahead_ != kNone) {
    c = lookahead_;
    lookahead_ = kNone;
    return c;
  }
  c = readByte();
  if (c == '\r') {
    int after = readByte();
    if (after == '\n') return '\n';
    // A lone CR is returned as itself and the byte behind it waits here; even kEndOfFile (-1) can
    // wait, because the empty mark is -2.
    lookahead_ = after;
  }
  return c;
}

bool KoConfigScanner::append(int c) {
  if (length_ == kConfigMaxToken) return false;
  token_[length_++] = static_cast<char>(c);
  token_[length_] = '\0';
  return true;
}

KoConfigScanner::Kind KoConfigScanner::Next() {
  length_ = 0;
  token_[0] = '\0';

  int c;
  for (;;) {
    c = get();
    if (c == kEndOfFile) return Kind::kEnd;
    if (isSeparator(c)) continue;
    if (c != '#') break;
    while (c != '\n' && c != kEndOfFile) c = get();
  }
  if (c == '=') {
    append(c);
    return Kind::kToken;
  }

  // A token that runs into the end of the file is still a token.
  for (; c != kEndOfFile; c = get()) {
    if (c == '"') {
      for (c = get(); c != '"'; c = get()) {
        if (c == kEndOfFile) return Kind::kToken;
        if (c == '\n') {
          pushBack(c);
          return Kind::kToken;
        }
        if (!append(c)) return Kind::kTooLong;
      }
      return Kind::kToken;
    }
    if (isSeparator(c) || c == '#' || c == '=') {
      // The character stays for the next call, so KEY=VALUE gives three tokens: KEY, = and VALUE.
      pushBack(c);
      return Kind::kToken;
    }
    if (!append(c)) return Kind::kTooLong;
  }
  return Kind::kToken;
}

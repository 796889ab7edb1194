// Token scanner of the configuration file.
#include "koconfigscan.h"

namespace {

bool isSeparator(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';'; }

}  // namespace

int KoConfigScanner::get() {
  if (pushed_ != kNone) {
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
  c = std::getc(file_);
  if (c == '\r') {
    int after = std::getc(file_);
    if (after == '\n') return '\n';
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
    if (c == EOF) return Kind::kEnd;
    if (isSeparator(c)) continue;
    if (c != '#') break;
    while (c != '\n' && c != EOF) c = get();
  }
  if (c == '=') {
    append(c);
    return Kind::kToken;
  }

  // A token that runs into the end of the file is still a token.
  for (; c != EOF; c = get()) {
    if (c == '"') {
      for (c = get(); c != '"'; c = get()) {
        if (c == EOF) return Kind::kToken;
        if (c == '\n') {
          pushBack(c);
          return Kind::kToken;
        }
        if (!append(c)) return Kind::kTooLong;
      }
      return Kind::kToken;
    }
    if (isSeparator(c) || c == '#' || c == '=') {
      pushBack(c);
      return Kind::kToken;
    }
    if (!append(c)) return Kind::kTooLong;
  }
  return Kind::kToken;
}

#pragma once
// KoRegExp: the regular expressions behind wildcard configuration keys. A pattern is compiled
// into a byte program (a two-pass compiler: the first pass sizes the program exactly, the
// second emits it) and searched for in a text by a backtracking interpreter.
//
// Program layout
//   byte 0                 kRegMagic (0x9C)
//   then nodes, each:      offset 0  opcode (1 byte)
//                          offset 1  offset to the next node, 16-bit, high byte first
//                                    (0: none; a BACK node's offset points backwards)
//                          offset 3  operand: a zero-ended string for EXACTLY, ANYOF and
//                                    ANYBUT; the governed node for BRANCH, STAR and PLUS
//
// Syntax: branches separated by '|'; atoms '^', '$', '.', a bracket set, a group in
// parentheses (at most 9), a backslash and one literal character, or a run of ordinary
// characters; an atom may carry one of '*', '+', '?'.
//
// Matching recurses per branch alternative, group boundary and repetition step. Its depth and
// its total work per Exec are bounded: a pattern that would exceed either fails to match with
// kRegErrTooDeep or kRegErrTooCostly instead of exhausting the stack or hanging.
#include <cstddef>
#include <memory>

// Error numbers, readable through Error() after Compile or Exec.
enum KoRegExpError : int {
  kRegErrNone = 0,
  kRegErrNullPattern = 1,  // also any compile failure seen through the constructor
  kRegErrTooBig = 2,
  kRegErrOutOfMemory = 3,
  kRegErrTooManyGroups = 4,
  kRegErrUnmatched = 5,
  kRegErrTrailingJunk = 6,
  kRegErrEmptyOperand = 7,
  kRegErrNestedRepeat = 8,
  kRegErrBadRange = 9,
  kRegErrMissingAtom = 10,
  kRegErrRepeatFollowsNothing = 11,
  kRegErrTrailingBackslash = 12,
  kRegErrEmptyLiteral = 13,
  kRegErrNoProgramOrText = 14,
  kRegErrBadMagic = 15,
  kRegErrUnknownOpcode = 16,
  kRegErrChainWithoutEnd = 17,
  kRegErrBadRepeatNode = 18,
  kRegErrTooDeep = 19,    // matching needed more than kRegMaxMatchDepth nested steps
  kRegErrTooCostly = 20,  // matching took more than kRegMaxMatchSteps steps
};

inline constexpr unsigned char kRegMagic = 0x9C;
inline constexpr int kRegGroups = 10;  // group 0 is the whole match, 1 to 9 the parentheses
inline constexpr long kRegMaxProgram = 32767;
inline constexpr int kRegMaxMatchDepth = 2000;
inline constexpr long kRegMaxMatchSteps = 100000;

class KoRegExp {
 public:
  // Compiles pattern; on failure the program stays null and the error reads 1.
  explicit KoRegExp(const char* pattern);
  ~KoRegExp();
  KoRegExp(const KoRegExp&) = delete;
  KoRegExp& operator=(const KoRegExp&) = delete;

  // 1 on success; 0 with the error set.
  int Compile(const char* pattern);
  // 1 when the program matches somewhere in text (groups filled), else 0. With
  // textStartIsLineStart 0, '^' never matches.
  int Exec(const char* text, int textStartIsLineStart);

  int Error() const { return error_; }
  bool IsCompiled() const { return program_ != nullptr; }
  const char* GroupStart(int group) const { return groupStart_[group]; }
  const char* GroupEnd(int group) const { return groupEnd_[group]; }
  // Optimisation data: the character every match begins with (0 when none), whether every
  // match begins at the text start, and a literal that every match contains (null when none).
  char StartChar() const { return startChar_; }
  bool Anchored() const { return anchored_; }
  const char* MustContain() const { return mustContain_; }
  size_t MustContainLength() const { return mustContainLength_; }
  const unsigned char* Program() const { return program_.get(); }
  long ProgramSize() const { return programSize_; }

 private:
  // Compiler: each returns the node offset it built, or -1 on failure with error_ set.
  int parseExpression(bool inGroup, int* flags);
  int parseBranch(int* flags);
  int parsePiece(int* flags);
  int parseAtom(int* flags);
  int emitNode(unsigned char op);
  void emitByte(unsigned char byte);
  void insertNode(unsigned char op, int operand);
  void linkTail(int node, int target);
  void linkOperandTail(int node, int target);
  int nextNode(int node) const;
  int fail(int error);

  // Matcher.
  bool attempt(const char* at);
  bool match(int node);
  size_t repeatCount(int node);
  bool overBudget();

  const char* groupStart_[kRegGroups] = {};
  const char* groupEnd_[kRegGroups] = {};
  char startChar_ = 0;
  bool anchored_ = false;
  const char* mustContain_ = nullptr;
  size_t mustContainLength_ = 0;
  std::unique_ptr<unsigned char[]> program_;
  long programSize_ = 0;
  int error_ = kRegErrNone;

  // Compiler state: parse position, next group number, emit position (-1 while sizing), size.
  const char* parse_ = nullptr;
  int nextGroup_ = 1;
  long emit_ = -1;
  long size_ = 0;
  unsigned char* code_ = nullptr;

  // Matcher state: input position, text start for '^' (null disables it), depth and work.
  const char* input_ = nullptr;
  const char* lineStart_ = nullptr;
  int depth_ = 0;
  long steps_ = 0;
  bool aborted_ = false;
};

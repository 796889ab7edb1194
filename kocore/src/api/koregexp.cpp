// Regular-expression compiler and matcher for wildcard configuration keys.
#include "koregexp.h"

#include <cassert>
#include <cstring>
#include <new>

namespace {

// Opcodes (node layout in the header).
enum : unsigned char {
  kOpEnd = 0,
  kOpBol = 1,
  kOpEol = 2,
  kOpAny = 3,
  kOpAnyOf = 4,
  kOpAnyBut = 5,
  kOpBranch = 6,
  kOpBack = 7,
  kOpExactly = 8,
  kOpNothing = 9,
  // Built only when the operand matches exactly one character; other repetitions are assembled
  // from BRANCH, BACK and NOTHING nodes. The matcher can therefore give characters back by
  // counting, without parsing the operand again.
  kOpStar = 10,
  kOpPlus = 11,
  kOpOpen = 20,   // 21 to 29: start of group 1 to 9
  kOpClose = 30,  // 31 to 39: end of group 1 to 9
};

constexpr int kNodeHeaderSize = 3;

// Parse flags.
constexpr int kWorst = 0;
constexpr int kHasWidth = 1;  // cannot match the empty string
constexpr int kSimple = 2;    // matches exactly one character
// Set by '?' as well as '*': the expression begins with a piece that may match nothing, so its
// start offers no fixed character to search for.
constexpr int kStartsWithStar = 4;

// The characters that cut a run of literal characters.
constexpr char kMeta[] = "^$.[()|?+*\\";

bool isRepeat(char c) { return c == '*' || c == '+' || c == '?'; }

}  // namespace

KoRegExp::KoRegExp(const char* pattern) {
  if (!Compile(pattern)) error_ = kRegErrNullPattern;
}

KoRegExp::~KoRegExp() = default;

// Returns -1 so that a parse method can record the error and leave in one statement; callers just
// pass the negative offset up.
int KoRegExp::fail(int error) {
  error_ = error;
  return -1;
}

int KoRegExp::Compile(const char* pattern) {
  // The old program must go before the sizing pass: nextNode falls back to program_ while code_ is
  // null, and parseExpression calls it in both passes. mustContain_ points into the same buffer,
  // so it is cleared as well.
  program_.reset();
  programSize_ = 0;
  startChar_ = 0;
  anchored_ = false;
  mustContain_ = nullptr;
  mustContainLength_ = 0;
  if (pattern == nullptr) {
    error_ = kRegErrNullPattern;
    return 0;
  }

  // First pass: size only.
  int flags = 0;
  parse_ = pattern;
  nextGroup_ = 1;
  emit_ = -1;
  size_ = 0;
  code_ = nullptr;
  // The magic byte occupies offset 0, so the first node, the first top-level BRANCH, lies at
  // offset 1. Compile and attempt both start there.
  emitByte(kRegMagic);
  if (parseExpression(false, &flags) < 0) return 0;
  // Keeps each distance between two nodes within the 16-bit link field.
  if (size_ >= kRegMaxProgram) {
    error_ = kRegErrTooBig;
    return 0;
  }

  std::unique_ptr<unsigned char[]> program(new (std::nothrow) unsigned char[size_]);
  if (!program) {
    error_ = kRegErrOutOfMemory;
    return 0;
  }

  // Second pass: emit. It parses the same text, so it fills exactly size_ bytes.
  const long size = size_;
  // Parse position and group counter go back to their starting values, so the second pass numbers
  // the groups as the first did and needs the same number of bytes.
  parse_ = pattern;
  nextGroup_ = 1;
  emit_ = 0;
  code_ = program.get();
  emitByte(kRegMagic);
  if (parseExpression(false, &flags) < 0) {
    // The buffer is still owned by the local pointer and is freed on return, so code_ must not
    // keep its address.
    code_ = nullptr;
    return 0;
  }
  assert(emit_ == size);
  program_ = std::move(program);
  programSize_ = size;
  code_ = program_.get();

  // Optimisation data, only for a single top-level branch.
  const unsigned char* p = program_.get();
  int scan = 1;
  int afterFirst = nextNode(scan);
  // The node after the first BRANCH is END only when there is no second alternative. With a
  // pattern such as "ab|cd", neither the first character nor a literal of one branch would hold
  // for every match.
  if (afterFirst >= 0 && p[afterFirst] == kOpEnd) {
    scan += kNodeHeaderSize;
    if (p[scan] == kOpExactly)
      startChar_ = static_cast<char>(p[scan + kNodeHeaderSize]);
    else if (p[scan] == kOpBol)
      anchored_ = true;
    if (flags & kStartsWithStar) {
      const char* longest = nullptr;
      size_t length = 0;
      // Only the top-level chain is walked, so literals inside groups or optional pieces are
      // passed over. For "x*ab.cde" the chain holds the literals "ab" and "cde", and "cde" is
      // kept; on equal length the later one wins.
      for (; scan >= 0; scan = nextNode(scan)) {
        if (p[scan] != kOpExactly) continue;
        const char* operand = reinterpret_cast<const char*>(p + scan + kNodeHeaderSize);
        size_t n = std::strlen(operand);
        if (n >= length) {
          longest = operand;
          length = n;
        }
      }
      mustContain_ = longest;
      mustContainLength_ = length;
    }
  }
  code_ = nullptr;
  return 1;
}

// Top level or one group: branches separated by '|', all ends chained to the closing node.
int KoRegExp::parseExpression(bool inGroup, int* flags) {
  *flags = kHasWidth;
  int ret = -1;
  int group = 0;
  if (inGroup) {
    // Groups are numbered by their opening parenthesis, from left to right. Numbers 1 to 9 are
    // available, so a tenth parenthesis fails here before its opcode could run into the CLOSE
    // range.
    if (nextGroup_ >= kRegGroups) return fail(kRegErrTooManyGroups);
    group = nextGroup_++;
    ret = emitNode(static_cast<unsigned char>(kOpOpen + group));
  }

  int branchFlags = 0;
  int branch = parseBranch(&branchFlags);
  if (branch < 0) return -1;
  if (ret >= 0)
    linkTail(ret, branch);
  else
    ret = branch;
  // An expression has width only if all its alternatives do; one that can be empty is enough to
  // clear the flag.
  if (!(branchFlags & kHasWidth)) *flags &= ~kHasWidth;
  *flags |= branchFlags & kStartsWithStar;
  while (*parse_ == '|') {
    ++parse_;
    branch = parseBranch(&branchFlags);
    if (branch < 0) return -1;
    linkTail(ret, branch);
    if (!(branchFlags & kHasWidth)) *flags &= ~kHasWidth;
    *flags |= branchFlags & kStartsWithStar;
  }

  int ender = emitNode(static_cast<unsigned char>(inGroup ? kOpClose + group : kOpEnd));
  linkTail(ret, ender);
  // Each alternative's last piece must lead to the closing node, otherwise a matched alternative
  // would end without a successor. Nodes in the chain that are not BRANCH are left alone by
  // linkOperandTail.
  for (int br = ret; br >= 0; br = nextNode(br)) linkOperandTail(br, ender);

  if (inGroup) {
    if (*parse_ != ')') return fail(kRegErrUnmatched);
    ++parse_;
  } else if (*parse_ != '\0') {
    return fail(*parse_ == ')' ? kRegErrUnmatched : kRegErrTrailingJunk);
  }
  return ret;
}

// One alternative: a BRANCH node governing a chain of pieces.
int KoRegExp::parseBranch(int* flags) {
  *flags = kWorst;
  int ret = emitNode(kOpBranch);
  int chain = -1;
  while (*parse_ != '\0' && *parse_ != '|' && *parse_ != ')') {
    int pieceFlags = 0;
    int latest = parsePiece(&pieceFlags);
    if (latest < 0) return -1;
    *flags |= pieceFlags & kHasWidth;
    if (chain < 0)
      *flags |= pieceFlags & kStartsWithStar;
    else
      linkTail(chain, latest);
    chain = latest;
  }
  // An empty alternative, as in "a|", still needs an operand. The NOTHING node falls directly
  // behind the BRANCH header, which is where the matcher looks for it.
  if (chain < 0) emitNode(kOpNothing);
  return ret;
}

// An atom with an optional repetition operator.
int KoRegExp::parsePiece(int* flags) {
  int atomFlags = 0;
  int ret = parseAtom(&atomFlags);
  if (ret < 0) return -1;
  char op = *parse_;
  if (!isRepeat(op)) {
    *flags = atomFlags;
    return ret;
  }
  // Repeating something that can match the empty string could go round the loop without consuming
  // input. "(a|)*" is refused for this reason, while '?' tries its operand at most once and is
  // allowed.
  if (!(atomFlags & kHasWidth) && op != '?') return fail(kRegErrEmptyOperand);
  *flags = op != '+' ? (kWorst | kStartsWithStar) : (kWorst | kHasWidth);

  if (op == '*' && (atomFlags & kSimple)) {
    insertNode(kOpStar, ret);
  } else if (op == '*') {
    // x* as (x&|), where & loops back to the branch.
    insertNode(kOpBranch, ret);
    // The order counts: the operand's tail is first led to BACK, and the next call then finds BACK
    // as the tail and points it at the BRANCH. The second BRANCH with NOTHING is the way out of
    // the loop.
    linkOperandTail(ret, emitNode(kOpBack));
    linkOperandTail(ret, ret);
    linkTail(ret, emitNode(kOpBranch));
    linkTail(ret, emitNode(kOpNothing));
  } else if (op == '+' && (atomFlags & kSimple)) {
    insertNode(kOpPlus, ret);
  } else if (op == '+') {
    // x+ as x(&|), where & loops back to x.
    int next = emitNode(kOpBranch);
    linkTail(ret, next);
    // BACK is emitted right behind the BRANCH header and so becomes its operand: taking this
    // alternative returns to x. The next line adds the alternative that leaves the loop.
    linkTail(emitNode(kOpBack), ret);
    linkTail(next, emitNode(kOpBranch));
    linkTail(ret, emitNode(kOpNothing));
  } else {
    // x? as (x|).
    insertNode(kOpBranch, ret);
    linkTail(ret, emitNode(kOpBranch));
    int next = emitNode(kOpNothing);
    linkTail(ret, next);
    // When x has matched, its tail must skip the empty alternative and go on at the same NOTHING
    // node that the empty alternative reaches.
    linkOperandTail(ret, next);
  }
  ++parse_;
  // Rejects stacked operators such as "a**" or "a+?"; a repeated group has to be written with
  // parentheses.
  if (isRepeat(*parse_)) return fail(kRegErrNestedRepeat);
  return ret;
}

int KoRegExp::parseAtom(int* flags) {
  *flags = kWorst;
  int ret = -1;
  switch (*parse_++) {
    case '^':
      ret = emitNode(kOpBol);
      break;
    case '$':
      ret = emitNode(kOpEol);
      break;
    case '.':
      ret = emitNode(kOpAny);
      *flags |= kHasWidth | kSimple;
      break;
    case '[': {
      if (*parse_ == '^') {
        ret = emitNode(kOpAnyBut);
        ++parse_;
      } else {
        ret = emitNode(kOpAnyOf);
      }
      // A ']' or '-' in first place, also after '^', is an ordinary member; anywhere later ']'
      // closes the set and '-' may form a range.
      if (*parse_ == ']' || *parse_ == '-') emitByte(static_cast<unsigned char>(*parse_++));
      while (*parse_ != '\0' && *parse_ != ']') {
        if (*parse_ != '-') {
          emitByte(static_cast<unsigned char>(*parse_++));
          continue;
        }
        ++parse_;
        // A '-' just before the closing bracket stands for itself, as in "[a-]".
        if (*parse_ == ']' || *parse_ == '\0') {
          emitByte('-');
          continue;
        }
        // The range start was already emitted as a member of its own.
        int first = static_cast<unsigned char>(parse_[-2]);
        int last = static_cast<unsigned char>(*parse_);
        if (last < first - 1) return fail(kRegErrBadRange);
        // The set is stored fully expanded: for "a-d" the 'a' is already there, and this adds 'b',
        // 'c' and 'd'.
        for (int c = first + 1; c <= last; ++c) emitByte(static_cast<unsigned char>(c));
        ++parse_;
      }
      emitByte(0);
      if (*parse_ != ']') return fail(kRegErrUnmatched);
      ++parse_;
      *flags |= kHasWidth | kSimple;
      break;
    }
    case '(': {
      int groupFlags = 0;
      ret = parseExpression(true, &groupFlags);
      if (ret < 0) return -1;
      *flags |= groupFlags & (kHasWidth | kStartsWithStar);
      break;
    }
    case '\0':
    case '|':
    case ')':
      return fail(kRegErrMissingAtom);
    case '?':
    case '+':
    case '*':
      return fail(kRegErrRepeatFollowsNothing);
    case '\\':
      if (*parse_ == '\0') return fail(kRegErrTrailingBackslash);
      ret = emitNode(kOpExactly);
      emitByte(static_cast<unsigned char>(*parse_++));
      emitByte(0);
      *flags |= kHasWidth | kSimple;
      break;
    default: {
      --parse_;
      // The run stops at the next special character. In "abc*" it is three long and is cut to
      // "ab", so that the next atom is "c" and the star applies to it alone.
      size_t length = std::strcspn(parse_, kMeta);
      if (length == 0) return fail(kRegErrEmptyLiteral);
      // A repetition operator governs the last character of the run only.
      if (length > 1 && isRepeat(parse_[length])) --length;
      *flags |= kHasWidth;
      if (length == 1) *flags |= kSimple;
      ret = emitNode(kOpExactly);
      for (; length > 0; --length) emitByte(static_cast<unsigned char>(*parse_++));
      emitByte(0);
      break;
    }
  }
  return ret;
}

int KoRegExp::emitNode(unsigned char op) {
  // While sizing, the offset is the number of bytes counted so far. It serves as a non-negative
  // success value; no node is read or linked through it.
  if (code_ == nullptr) {
    int ret = static_cast<int>(size_);
    size_ += kNodeHeaderSize;
    return ret;
  }
  int ret = static_cast<int>(emit_);
  code_[emit_++] = op;
  code_[emit_++] = 0;
  code_[emit_++] = 0;
  return ret;
}

void KoRegExp::emitByte(unsigned char byte) {
  if (code_ == nullptr)
    ++size_;
  else
    code_[emit_++] = byte;
}

// Puts a node in front of the operand already emitted at offset operand.
void KoRegExp::insertNode(unsigned char op, int operand) {
  if (code_ == nullptr) {
    size_ += kNodeHeaderSize;
    return;
  }
  // Links are relative distances, so those inside the moved part stay right. No outside link
  // points into it yet, because parseBranch links a piece to its predecessor only after parsePiece
  // has returned.
  std::memmove(code_ + operand + kNodeHeaderSize, code_ + operand, static_cast<size_t>(emit_ - operand));
  emit_ += kNodeHeaderSize;
  code_[operand] = op;
  code_[operand + 1] = 0;
  code_[operand + 2] = 0;
}

// Sets the next-pointer of the last node in node's chain to target.
void KoRegExp::linkTail(int node, int target) {
  if (code_ == nullptr) return;
  int scan = node;
  for (int next = nextNode(scan); next >= 0; next = nextNode(scan)) scan = next;
  // The distance is stored as a positive number in either direction. From offset 10 to 300 it is
  // 290, written as the bytes 1 and 34; for a BACK at 20 leading to 4 it is 16, which nextNode
  // subtracts again.
  int offset = code_[scan] == kOpBack ? scan - target : target - scan;
  code_[scan + 1] = static_cast<unsigned char>((offset >> 8) & 0xFF);
  code_[scan + 2] = static_cast<unsigned char>(offset & 0xFF);
}

// linkTail on the operand of a BRANCH node; nothing for other nodes.
void KoRegExp::linkOperandTail(int node, int target) {
  if (code_ == nullptr || code_[node] != kOpBranch) return;
  linkTail(node + kNodeHeaderSize, target);
}

int KoRegExp::nextNode(int node) const {
  // While sizing there is no program yet, and no chain to follow.
  const unsigned char* p = code_ != nullptr ? code_ : program_.get();
  if (p == nullptr) return -1;
  int offset = (p[node + 1] << 8) | p[node + 2];
  if (offset == 0) return -1;
  return p[node] == kOpBack ? node - offset : node + offset;
}

int KoRegExp::Exec(const char* text, int textStartIsLineStart) {
  if (!program_ || text == nullptr) {
    error_ = kRegErrNoProgramOrText;
    return 0;
  }
  if (program_[0] != kRegMagic) {
    error_ = kRegErrBadMagic;
    return 0;
  }
  if (mustContain_ != nullptr) {
    // A cheap search that rules out texts without the required literal before any backtracking
    // starts.
    const char* s = text;
    while ((s = std::strchr(s, mustContain_[0])) != nullptr) {
      if (std::strncmp(s, mustContain_, mustContainLength_) == 0) break;
      ++s;
    }
    if (s == nullptr) return 0;
  }

  lineStart_ = textStartIsLineStart ? text : nullptr;
  // The work count covers all start positions of one Exec, whereas attempt resets the depth each
  // time.
  steps_ = 0;
  aborted_ = false;
  if (anchored_) return attempt(text) ? 1 : 0;
  const char* s = text;
  if (startChar_ != 0) {
    while ((s = std::strchr(s, startChar_)) != nullptr && !aborted_) {
      if (attempt(s)) return 1;
      ++s;
    }
    return 0;
  }
  // The position of the terminating zero is tried too, so "$" or "a*" can match an empty text. For
  // "ab" the starts are 0, 1 and 2.
  do {
    if (attempt(s)) return 1;
  } while (*s++ != '\0' && !aborted_);
  return 0;
}

bool KoRegExp::attempt(const char* at) {
  input_ = at;
  depth_ = 0;
  for (int i = 0; i < kRegGroups; ++i) {
    groupStart_[i] = nullptr;
    groupEnd_[i] = nullptr;
  }
  // match answers true only when the chain has reached END, so input_ then stands just behind the
  // whole match.
  if (!match(1)) return false;
  groupStart_[0] = at;
  groupEnd_[0] = input_;
  return true;
}

// Fails every further step once the depth or work bound is hit, so that backtracking unwinds
// at once instead of trying the remaining alternatives.
bool KoRegExp::overBudget() {
  if (aborted_) return true;
  if (++steps_ > kRegMaxMatchSteps) {
    error_ = kRegErrTooCostly;
    aborted_ = true;
  } else if (depth_ > kRegMaxMatchDepth) {
    error_ = kRegErrTooDeep;
    aborted_ = true;
  }
  return aborted_;
}

namespace {

// Counts one level of interpreter recursion for the life of a frame.
class DepthScope {
 public:
  explicit DepthScope(int& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  int& depth_;
};

}  // namespace

bool KoRegExp::match(int node) {
  DepthScope depth(depth_);
  const unsigned char* p = program_.get();
  int scan = node;
  while (scan >= 0) {
    if (overBudget()) return false;
    int next = nextNode(scan);
    const char* operand = reinterpret_cast<const char*>(p + scan + kNodeHeaderSize);
    unsigned char op = p[scan];
    switch (op) {
      case kOpBol:
        // With lineStart_ null this comparison can never succeed, which is how '^' is switched
        // off.
        if (input_ != lineStart_) return false;
        break;
      case kOpEol:
        if (*input_ != '\0') return false;
        break;
      case kOpAny:
        if (*input_ == '\0') return false;
        ++input_;
        break;
      case kOpExactly: {
        if (*operand != *input_) return false;
        size_t length = std::strlen(operand);
        if (length > 1 && std::strncmp(operand, input_, length) != 0) return false;
        input_ += length;
        break;
      }
      case kOpAnyOf:
        // The end test must come first: strchr also finds the terminating zero of the set, so
        // without it the end of the text would count as a member and input_ would run past it.
        if (*input_ == '\0' || std::strchr(operand, *input_) == nullptr) return false;
        ++input_;
        break;
      case kOpAnyBut:
        if (*input_ == '\0' || std::strchr(operand, *input_) != nullptr) return false;
        ++input_;
        break;
      case kOpNothing:
      case kOpBack:
        break;
      case kOpBranch: {
        if (next < 0 || p[next] != kOpBranch) {
          next = scan + kNodeHeaderSize;  // no choice: avoid a level of recursion
          break;
        }
        do {
          const char* save = input_;
          // This match covers the alternative and everything after it. The first alternative that
          // lets the rest succeed wins, even if a later one is longer: "a|ab" on "ab" matches just
          // "a".
          if (match(scan + kNodeHeaderSize)) return true;
          if (aborted_) return false;
          input_ = save;
          scan = nextNode(scan);
        } while (scan >= 0 && p[scan] == kOpBranch);
        return false;
      }
      case kOpStar:
      case kOpPlus: {
        // A following literal's first character is a quick test before each try.
        char nextChar = 0;
        if (next >= 0 && p[next] == kOpExactly) nextChar = static_cast<char>(p[next + kNodeHeaderSize]);
        size_t minimum = op == kOpStar ? 0 : 1;
        const char* save = input_;
        // Takes as many characters as possible, then gives them back one at a time. For "a*ab" on
        // "aaab" the count starts at 3, where the next character is 'b' and the quick test fails;
        // with 2 the rest "ab" fits.
        size_t count = repeatCount(scan + kNodeHeaderSize);
        if (count == static_cast<size_t>(-1)) return false;
        for (;;) {
          if (count < minimum) return false;
          if (nextChar == 0 || *input_ == nextChar) {
            if (match(next)) return true;
            if (aborted_ || overBudget()) return false;
          }
          // count is unsigned, so zero must be caught before the decrement, which would wrap
          // around.
          if (count == 0) return false;
          --count;
          input_ = save + count;
        }
      }
      case kOpEnd:
        return true;
      default:
        if (op > kOpOpen && op < kOpOpen + kRegGroups) {
          int group = op - kOpOpen;
          const char* save = input_;
          // A boundary is recorded only once the rest has matched, so failed paths leave no trace
          // in the groups. The innermost call records first: for "(a|b)+" on "ab", group 1 is "b",
          // from the last iteration.
          if (!match(next)) return false;
          // A later iteration of an enclosing loop may have set it already.
          if (groupStart_[group] == nullptr) groupStart_[group] = save;
          return true;
        }
        if (op > kOpClose && op < kOpClose + kRegGroups) {
          int group = op - kOpClose;
          const char* save = input_;
          if (!match(next)) return false;
          if (groupEnd_[group] == nullptr) groupEnd_[group] = save;
          return true;
        }
        error_ = kRegErrUnknownOpcode;
        return false;
    }
    scan = next;
  }
  error_ = kRegErrChainWithoutEnd;
  return false;
}

// The longest run of the single-character node at input_; input_ moves past it. Answers -1
// for a node that is not a single-character node.
size_t KoRegExp::repeatCount(int node) {
  const unsigned char* p = program_.get();
  const char* operand = reinterpret_cast<const char*>(p + node + kNodeHeaderSize);
  const char* scan = input_;
  switch (p[node]) {
    case kOpAny:
      // '.' accepts every character except the terminating zero, line breaks included, so the run
      // reaches the end of the text.
      scan += std::strlen(scan);
      break;
    // The operand is a single non-zero character here, so the comparison also stops at the end of
    // the text.
    case kOpExactly:
      while (*operand == *scan) ++scan;
      break;
    case kOpAnyOf:
      while (*scan != '\0' && std::strchr(operand, *scan) != nullptr) ++scan;
      break;
    case kOpAnyBut:
      while (*scan != '\0' && std::strchr(operand, *scan) == nullptr) ++scan;
      break;
    default:
      error_ = kRegErrBadRepeatNode;
      return static_cast<size_t>(-1);
  }
  size_t count = static_cast<size_t>(scan - input_);
  input_ = scan;
  return count;
}

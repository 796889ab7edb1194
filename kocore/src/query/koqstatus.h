#pragma once
// Status codes of the query tree walks: 0, a positive warning or a negative error.

// The status of a walk after one more step: keeps the first warning without letting it hide a
// later error.
inline int KoQMergeStatus(int kept, int status) { return status < 0 ? status : (kept != 0 ? kept : status); }

// Status-code texts. The texts are the system's own vocabulary, printed by applications, the
// server console and the OQL layer; they are kept exactly, trailing blanks and spelling
// included, since callers compare and log them.
#include "kocore/koerror.h"

#include <cstdio>

#include "kocore/kocritsect.h"

namespace {

// One status code with its fixed text. The text is a string literal, so messageOf can hand out the
// pointer without copying or freeing anything.
struct CodeText {
  int code;
  const char* text;
};

// messageOf searches this table from the top and takes the first match, so the order of the
// entries has no effect on the result as long as a code stands here once. The sign is part of the
// code: 2034 says that the disk is nearly full, while -2034 says that there is no more space. The
// positive entries lie above kLastCountCode and so do not mix with plain counts. A number left out
// of the table, such as -2024, reads as "unknown error". Adjacent literals in one entry are joined
// without a blank between them, so a needed blank must stand inside one of the quotes.
constexpr CodeText kCodeTexts[] = {
    {2017, "the queried set contains unstored or deleted objects"},
    {2034, "disk is nearly full"},
    {2041, "the queried set contains locked objects"},
    {2045, "the elements of query result are not locked"},
    {2201, "found objects with references to foreign databases which could not be resolved"},
    {2308, "login required"},
    {2401, "object or subobject was not copied, because it already exists at destination"},
    {-2000, "function is terminated by a user break"},
    {-2001, "incomplete class description"},
    {-2002, "a parameter has an illegal value"},
    {-2003, "could not find specified class description"},
    {-2004, "database name does not match KoAssoc"},
    {-2005, "seek at beginning or end of set"},
    {-2006, "class description has not been linked"},
    {-2007, "database is already opened"},
    {-2008, "database is not opened"},
    {-2009, "connection to server already established"},
    {-2010, "connection to server not established yet"},
    {-2011, "connection to database is not closed yet"},
    {-2012, "object is not assigned"},
    {-2013, "you can not reassign an object"},
    {-2014, "the requested object could not be created"},
    {-2015, "the dictionary does not exist"},
    {-2016, "set is full"},
    {-2017, "object already deleted or not stored"},
    {-2018, "found unexpected ObjectId, will try again"},
    {-2019, "path not found"},
    {-2020, "there is no index on this member"},
    {-2021, "conversion of an object to another version failed"},
    {-2022, "attempt to delete a class belonging to the system"},
    {-2023, "no valid reference to an object"},
    {-2025, "the internal KOLU buffer for an object is corrupted"},
    {-2026, "key is not found"},
    {-2027, "the object buffer contains a different clid than expected"},
    {-2028, "key is already stored within a unique index"},
    {-2029, "the requested object could not be converted"},
    {-2030, "out of memory"},
    {-2031, "there is no database found"},
    {-2032, "there is no access to database"},
    {-2033, "there is no access to database (run share.exe)"},
    {-2034, "there is no more space on disk"},
    {-2035, "there is already a database"},
    {-2036, "this member is already indexed"},
    {-2037, "the class of the object isn't derived from the class of the formal parameter"},
    {-2038, "database has an older version, please convert"},
    {-2039, "database is dirty, please reorg"},
    {-2040, "there is no access to object"},
    {-2041, "could not lock object"},
    {-2042, "could not lock allset for class"},
    {-2043, "a cycle was detected, unable to lock/watch deep"},
    {-2045, "could not unlock object"},
    {-2046, "could not unset watch for object"},
    {-2048, "set is already locked for this client with identical mode and depth"},
    {-2049, "set is already watched for this client with identical mode and depth"},
    {-2050, "no entry of this object"},
    {-2051, "no entry of this client"},
    {-2052, "entry already exists"},
    {-2053, "not a persistent lock desc"},
    {-2054, "persistent property could not be deleted in db"},
    {-2055, "persistent lock could not be restored"},
    {-2060, "no default lock or watch has been set"},
    {-2061, "no target for watch has been set"},
    {-2062, "length of compound index exceeds maximum length "},
    {-2063, "InitKOLU() was not called"},
    {-2064, "a fault occured during backup"},
    {-2065, "backup already running"},
    {-2066, "no backup running"},
    {-2067, "directory could not be removed from disk"},
    {-2068, "database contains objects of older versions with significant changes and must be updated"},
    {-2069, "index definitions are changed, the database must be updated"},
    {-2071, "dictionary not found "},
    {-2072,
     "there is no (read) access to the dictionary another client has opened the dictionary exclusively"},
    {-2073, "the dictionary timestamp does not match the application timestamp."},
    {-2074,
     "the dictionary of the database to be opened has evolved. Some of the indexes does notexist (can't be "
     "opened). Update the database to the newest version of its dictionary"},
    {-2075, "a database is to be created/opened that has no dictionary name"},
    {-2076, "the dictionary name and the server of the dictionary cannot be longer than 468 characters"},
    {-2077,
     "the dictionary timestamp does not match the database timestamp. The used dictionary has not created "
     "the database."},
    {-2078, "dictionary has an older version, please convert"},
    {-2079, "dictionary is dirty, please reorg"},
    {-2080, "descriptions of user classes already opened"},
    {-2081, "ERR_KO_LINK_DESC_DOUBLE"},
    {-2082, "ERR_KO_LINK_DESC_ALREADY_SET"},
    {-2083, "ERR_KO_LINK_DESC_LINKNAME"},
    {-2084, "ERR_KO_LINK_DESC_CLASSTYPE"},
    {-2085, "ERR_KO_LINK_DESC_NEWER_FOUND"},
    {-2086, "ERR_KO_LINK_DESC_ALREADY_DELETED"},
    {-2090, "ERR_KO_BUCKET_NOT_FOUND"},
    {-2091, "ERR_KO_BUCKET_TOO_MANY_CLASSES"},
    {-2092, "ERR_KO_BUCKET_NO_CLASSDESC"},
    {-2093, "The pointer of the internal txn manager of KoBase is not set. Cause is unknown."},
    {-2095, "the database tried to open is a dictionary"},
    {-2096, "with the recovery file on, the files of a database must lie inside its folder"},
    {-2099, "internal error; contact technical support"},
    {-2101, "error reading/writing from/to query-queue"},
    {-2102, "query queue is empty"},
    {-2103, "query queue is full"},
    {-2104, "query syntax-error"},
    {-2105, "member not found"},
    {-2107, "the type of the queried member does not match with the type (other version)"},
    {-2201, "reference to foreign database could not be resolved"},
    {-2202, "KoBase directory is locked by another user"},
    {-2203, "base not found in KoBase directory"},
    {-2204, "object moved to other base"},
    {-2211, "Destination database is opened by an application"},
    {-2212, "One of the database files does not exist"},
    {-2213, "The directory for the destination database cannot be created"},
    {-2214, "The status file inside the destination directory cannot be created"},
    {-2215, "The status file inside the destination directory cannot be deleted"},
    {-2216,
     "The database contains an existing status file. A previous KoBase::Copy() was not finished sucessfully. "
     "See kolu.sts for details."},
    {-2301, "password is incorrect"},
    {-2302, "login name or userId is not unique"},
    {-2303, "the user is already member of this group"},
    {-2304, "KOLU User Authorization not enabled"},
    {-2305, "KOLU User Authorization already enabled"},
    {-2306, "password is required"},
    {-2307, "login name not found"},
    {-2308, "user is not logged in"},
    {-2309, "login of user failed"},
    {-2310, "no permission"},
    {-2401, "Object could not be copied"},
    {-2402, "Workspace has no parent pase"},
    {-2403, "Workspace and parent base don't match"},
    {-2404, "WorkspaceList is locked"},
    {-2405, "WorkspaceList was not locked"},
    {-2406, "Workspace Name is not unique inside parent base"},
    {-2407, "Workspace Name was not found in parent base"},
    {-2408, "Checkout is already running"},
    {-2409, "Checkout is not running"},
    {-2410, "Checkin is already running"},
    {-2411, "not allowed within a transaction"},
    {-2412, "object is checked out"},
    {-2413, "the workspace is not open"},
    {-2414, "the object is not assigned to a workspace"},
    {-2415, "the object is not an object of a user defined class"},
    {-2501, "no active communication link"},
    {-2502, "invalid communication status"},
    {-2503, "communication protocol error"},
    {-2504, "lost data in communication"},
    {-2505, "empty packet received"},
    {-2506, "communication link is broken"},
    {-2507, "could not establish communication link"},
    {-2508, "nested communication call"},
    {-2509, "mismatch in communication protocol version"},
    {-2510, "communication timeout"},
    {-2511, "no connection established"},
    {-2512, "failed to lookup host in hosts file"},
    {-2513, "failed to lookup service in services file"},
    {-2514, "could not create socket"},
    {-2601, "this communication service is not available"},
    {-2998, "internal error (illegal function call)"},
    {-2999, "not yet implemented"},
};

// Codes 1 to 999 are counts answered by some calls, not failures.
constexpr int kFirstCountCode = 1;
// The range includes both ends: 999 is still a count, while 1000 is looked up like a status code
// and, having no entry, reads as "unknown error".
constexpr int kLastCountCode = 999;

// Result buffer for callers that pass none. Its text lasts until the next call without a buffer,
// from whichever thread that comes, so a caller that wants to keep a text passes a buffer of its
// own.
char sharedResult[kKoErrorTextSize];

// Turns a code into its text and does not return null, so the result can go straight into a %s.
// The table is asked first, then the count range, and what is left is unknown: -2019 gives "path
// not found", 5 gives "count", and -5 gives "unknown error". Zero would also end as unknown, which
// is why KoError deals with it before calling here.
const char* messageOf(int code) {
  for (const CodeText& entry : kCodeTexts)
    if (entry.code == code) return entry.text;
  // The table has already been searched, so an entry added there with a code from 1 to 999 would
  // take precedence over this general answer.
  if (code >= kFirstCountCode && code <= kLastCountCode) return "count";
  return "unknown error";
}

}  // namespace

// Writes the text for code into buffer and returns the buffer used, so that the call can stand
// directly in a print statement. With the prefix "Open", code -2019 becomes "Open : -2019 -> path
// not found" and code 0 becomes "Open : ok". Without a prefix the same codes give "path not found"
// and "0". A text longer than the buffer is cut off by snprintf, which still writes the
// terminator.
const char* KoError(char* buffer, size_t size, const char* prefix, int code) {
  KoCritSectGuard lock(koApiLock);  // serialises the shared result buffer
  // The size given with a null buffer is ignored and replaced by that of the shared buffer, so a
  // null buffer with size 0 still yields a text.
  if (buffer == nullptr) {
    buffer = sharedResult;
    size = sizeof sharedResult;
  }
  // There is no room even for the terminator, so nothing is written and the caller must not read
  // the result as a string.
  if (size == 0) return buffer;
  // Zero means success and has no entry in the table. Without this branch it would fall through
  // messageOf and be reported as an unknown error.
  if (code == 0) {
    if (prefix != nullptr)
      std::snprintf(buffer, size, "%s : ok", prefix);
    else
      std::snprintf(buffer, size, "0");
    return buffer;
  }
  // Only the form with a prefix shows the number. Without one, different codes can give the same
  // text: 3 and 7 both read "count", and two codes missing from the table both read "unknown
  // error". A caller that needs to tell them apart passes a prefix or prints the code itself.
  const char* message = messageOf(code);
  if (prefix != nullptr)
    std::snprintf(buffer, size, "%s : %d -> %s", prefix, code, message);
  else
    std::snprintf(buffer, size, "%s", message);
  return buffer;
}

// For callers that do not state a size: a buffer passed here must hold at least kKoErrorTextSize
// bytes, because that is the limit given to snprintf. A null buffer is allowed and selects the
// shared one, as in the overload above.
const char* KoError(char* buffer, const char* prefix, int code) {
  return KoError(buffer, kKoErrorTextSize, prefix, code);
}

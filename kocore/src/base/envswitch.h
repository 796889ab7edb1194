#pragma once
// The storage engine's environment switches. Each is read from the environment at its first
// use and kept for the life of the process: a later change of the environment has no effect.
// Names are matched as written first and then in upper case, since the environment is
// case-sensitive here and the system spelled one of them in mixed case ("KoFLUSH_BUFFER").
namespace kocore {

enum class EnvSwitch {
  debug,           // "KODEBUG": failures of the OS file layer are shown as messages
  fileFlags,       // "KOFILEFLAGS": system flags added to every file open
  flushBuffer,     // "KoFLUSH_BUFFER": 0 keeps flushes from reaching the disk
  nwClientBug,     // "NWCLIENTBUG": reopen a file before every read
  noFlush,         // "KONOFLUSH"
  readOnly,        // "KOREADONLY"
  noTransactions,  // "KONOTRANSACTIONS"
  noDirtyFlag,     // "KONODIRTYFLAG"
  onDemandMode,    // "KOONDEMANDMODE": lazy references take and give back no links
};

// Creates the cache of switch values; called once by kocore's start-up, before any use.
void envSwitchesStartUp();
// True when the variable exists, whatever its value.
bool envSwitchSet(EnvSwitch which);
// The variable's text, or null when it does not exist.
const char* envSwitchText(EnvSwitch which);
// Whether flushes reach the disk: yes unless KoFLUSH_BUFFER holds the number 0 (an empty or
// other text keeps them on, the safe side).
bool flushesEnabled();
// Forgets every cached value so that the next use reads the environment again. Tests only:
// the texts answered earlier become invalid.
void envSwitchesReload();

}  // namespace kocore

// Event numbering of the diagnostic log: levels and the (module, function) pair of each operation.
// The numbers are part of the log format that support staff read; never renumber.
#pragma once

#include <cstdint>
#include <span>

namespace bootrelay {

// Turns the number pairs written in diagnostic-log lines back into words, and supplies those pairs
// to the code that logs. A caller passes one of the EventSource constants to LogEvent or LogData.
// To decode a line, FindEventOperation maps its module and function to a row of kEventOperations,
// then FindStepName names the step, or FindEventName over the row's data_keys names a data key. It
// is all constant data without mutable state, so lookups need no locking or set order, and the
// pointers they return stay valid for the whole run. A pair without a row can still be logged, but
// its lookup gives null.
inline constexpr std::uint8_t kLevelInfo = 2;
inline constexpr std::uint8_t kLevelError = 4;  // level 4 and above force a flush

// Only both numbers together identify an operation. Module 42 covers three operations, and
// function 20 occurs as both (26, 20) and (42, 20), so comparing one half would mix them up.
struct EventSource {
  std::uint32_t module;
  std::uint32_t function;
};

// Operations that run while the log is closed; their events never reach a file.
inline constexpr EventSource kEnsureWritableDirectoryEvents{4, 9};
inline constexpr EventSource kStartEnvironmentEvents{6, 1};
inline constexpr EventSource kResolveProgramPathsEvents{6, 2};
inline constexpr EventSource kSingleInstanceEvents{38, 8};
// Its row in kEventOperations carries the name ReleaseSingleInstance, so a decoded log shows that
// and not this constant's name.
inline constexpr EventSource kProgramEndEvents{38, 9};

inline constexpr EventSource kInitialiseServicesEvents{6, 3};
inline constexpr EventSource kShutdownEnvironmentEvents{6, 4};
inline constexpr EventSource kOpenRequestEvents{26, 20};
// Decoded as DownloadVerified, the operation name in its row.
inline constexpr EventSource kDownloadFileEvents{26, 28};
inline constexpr EventSource kPurgeDiagnosticFilesEvents{35, 17};
inline constexpr EventSource kQueryStatusEvents{42, 16};
inline constexpr EventSource kParseUpdateListsEvents{42, 20};
inline constexpr EventSource kVerifyListSignatureEvents{42, 21};
inline constexpr EventSource kUpdateSequenceEvents{62, 1};

// The names of the numbers, for the people who read a log: each operation's module, its name, its
// steps and its data keys. Log readers (the trl tool) name events from this table only; a new
// event gets its name here in the same change.
struct EventName {
  // Has meaning only inside the list that holds it: 2 is a different event in nearly every
  // operation. Steps and keys are numbered separately too, so step 2 and key 2 of one operation
  // are unrelated.
  std::uint32_t number;  // a step, or a data record's key
  const char* name;
};

// One row of the decoding table. The spans own nothing; they view the arrays in `internal`, so a
// new row must also point at arrays with static lifetime.
struct EventOperation {
  EventSource source;
  const char* module;     // what the module does
  const char* operation;  // the operation that reports with this (module, function) pair
  // May be empty, as for ShutdownEnvironment; step 1 still decodes as "entry" then, and any other
  // step has no name.
  std::span<const EventName> steps;      // step 1 is the entry unless named here
  // Keys have no default name, so a key that isn't listed, 1 included, decodes to null.
  std::span<const EventName> data_keys;  // keys of its D lines
};

namespace internal {
inline constexpr EventName kStartEnvironmentSteps[] = {{2, "the log could not be started"}};
// The jump from 6 to 10 is harmless because lookups compare the number and not the position: 10
// finds the last entry, 7 finds nothing.
inline constexpr EventName kResolveProgramPathsSteps[] = {
    {2, "the executable's path could not be read"},
    {3, "the executable's path is empty"},
    {4, "the program stem is empty"},
    {5, "the program directory is not writable"},
    {6, "the log directory could not be prepared"},
    {10, "the temporary directory could not be prepared"}};
inline constexpr EventName kInitialiseServicesSteps[] = {{2, "COM apartment not entered"},
                                                         {3, "Direct2D factory not created"},
                                                         {4, "DirectWrite factory not created"},
                                                         {5, "imaging factory not created"}};
inline constexpr EventName kOpenRequestSteps[] = {{2, "no connection handle"},
                                                  {3, "empty method or path"},
                                                  {4, "method or path conversion failed"},
                                                  {5, "the request cannot be created"},
                                                  {6, "header conversion failed"},
                                                  {7, "the headers cannot be added"}};
// Not every step here ends the download in failure: 20 records a rename that worked on a further
// try, and 23 a list that still counts as received. Number 10 has no entry, so it decodes to null.
inline constexpr EventName kDownloadFileSteps[] = {
    {2, "no connection handle"},
    {3, "the temporary file cannot be created"},
    {4, "the request cannot be opened"},
    {5, "the request cannot be sent"},
    {6, "no response"},
    {7, "the status is not readable"},
    {8, "status outside 200-299"},
    {9, "Content-Length is not readable"},
    {11, "reading the body failed"},
    {12, "writing the temporary file failed or was short"},
    {13, "the hash object cannot be created"},
    {14, "hashing a block failed"},
    {15, "the body's length differs from Content-Length"},
    {16, "the body's length differs from the expected size"},
    {17, "SHA-256 mismatch"},
    {18, "the rename into place failed"},
    {19, "the file time cannot be set"},
    {20, "renamed after clearing the target's read-only attribute"},
    {21, "the target's previous attributes cannot be restored"},
    {22, "the body is larger than an update list may be"},
    {23, "a list's file could not be replaced; the list counts as received"}};
// Step 1 is named here, so for this operation it reports a failure and does not decode as "entry".
inline constexpr EventName kPurgeDiagnosticFilesSteps[] = {
    {1, "the diagnostic folder's attributes cannot be read"},
    {2, "a file could not be examined or deleted"},
    {3, "a file-system error ended the purge"},
    {4, "another error ended the purge"}};
inline constexpr EventName kPurgeDiagnosticFilesKeys[] = {{2, "file name"}};
inline constexpr EventName kSingleInstanceSteps[] = {{2, "another instance holds the lock"}};
inline constexpr EventName kQueryStatusSteps[] = {{2, "no UpdateClass reference"},
                                                  {3, "no connection handle"},
                                                  {4, "the request failed"}};
inline constexpr EventName kParseUpdateListsSteps[] = {{2, "header file open failed"},
                                                       {3, "header file read failed"},
                                                       {4, "header format invalid"},
                                                       {5, "header count parse failed"},
                                                       {6, "files hash failed"},
                                                       {7, "header and files hash mismatch"},
                                                       {8, "files list open failed"},
                                                       {9, "files line format invalid"},
                                                       {10, "file size parse failed"},
                                                       {11, "file time parse failed"},
                                                       {12, "header count mismatch"},
                                                       {13, "files path invalid"}};
// Mostly refusals, but 12 reports success, and 10 means the check goes on with the build's
// minimum. A reader must not count every step of this operation as an error.
inline constexpr EventName kVerifyListSignatureSteps[] = {
    {2, "the signature file was not downloaded"},
    {3, "the signature file is malformed"},
    {4, "the signing key is not trusted"},
    {5, "a signature does not verify"},
    {6, "the trusted comment is malformed"},
    {7, "the signature is for another release token"},
    {8, "the release is older than one accepted before"},
    {9, "the signature has expired"},
    {10, "the accepted release's state cannot be read; the build's minimum counts"},
    {11, "the accepted release's state cannot be written"},
    {12, "the signature was verified"}};
// Mixes progress and outcomes: 2, 3 and 6 are good results, while 4, 5, 7 and 8 report trouble.
// Naming step 1 replaces the default "entry".
inline constexpr EventName kUpdateSequenceSteps[] = {{1, "the update sequence begins"},
                                                     {2, "Relaymain.exe was downloaded"},
                                                     {3, "Relaymain.exe was already current"},
                                                     {4, "the update or the launch failed"},
                                                     {5, "a download failed"},
                                                     {6, "the update and the launch succeeded"},
                                                     {7, "the settings file was refused"},
                                                     {8, "another user took the lock's name"}};
}  // namespace internal

// clang-format off
inline constexpr EventOperation kEventOperations[] = {
    {kEnsureWritableDirectoryEvents, "directories", "EnsureWritableDirectory", {}, {}},
    {kStartEnvironmentEvents, "environment", "StartEnvironment", internal::kStartEnvironmentSteps,
     {}},
    {kResolveProgramPathsEvents, "environment", "ResolveProgramPaths",
     internal::kResolveProgramPathsSteps, {}},
    {kInitialiseServicesEvents, "environment", "InitialiseServices",
     internal::kInitialiseServicesSteps, {}},
    {kShutdownEnvironmentEvents, "environment", "ShutdownEnvironment", {}, {}},
    {kOpenRequestEvents, "http", "OpenRequest", internal::kOpenRequestSteps, {}},
    {kDownloadFileEvents, "http", "DownloadVerified", internal::kDownloadFileSteps, {}},
    {kPurgeDiagnosticFilesEvents, "diagnostic files", "PurgeDiagnosticFiles",
     internal::kPurgeDiagnosticFilesSteps, internal::kPurgeDiagnosticFilesKeys},
    {kSingleInstanceEvents, "single instance", "AcquireSingleInstance",
     internal::kSingleInstanceSteps, {}},
    {kProgramEndEvents, "single instance", "ReleaseSingleInstance", {}, {}},
    {kQueryStatusEvents, "update server", "QueryStatus", internal::kQueryStatusSteps, {}},
    {kParseUpdateListsEvents, "update server", "ParseUpdateLists",
     internal::kParseUpdateListsSteps, {}},
    {kVerifyListSignatureEvents, "update server", "VerifyListSignature",
     internal::kVerifyListSignatureSteps, {}},
    {kUpdateSequenceEvents, "update", "update sequence", internal::kUpdateSequenceSteps, {}},
};
// clang-format on

// The operation of a (module, function) pair; null for a pair this program never writes.
constexpr const EventOperation* FindEventOperation(std::uint32_t module, std::uint32_t function) {
  // The first match wins, so a pair must have one row only; a second row with the same pair would
  // never be returned. For (42, 20), the QueryStatus row matches on module but has function 16, so
  // the scan goes on to ParseUpdateLists.
  for (const EventOperation& operation : kEventOperations) {
    if (operation.source.module == module && operation.source.function == function) {
      // The loop variable is a reference, so this is the address of the table's own element.
      // Iterating by value would return a pointer to a dead copy.
      return &operation;
    }
  }
  // Callers must test for this before using FindStepName, which takes the operation by reference.
  return nullptr;
}

// The name of `number` in `names`; null when it has none.
constexpr const char* FindEventName(std::span<const EventName> names, std::uint32_t number) {
  // An empty span skips the loop and gives null, so operations without steps or keys need no
  // special case.
  for (const EventName& name : names) {
    if (name.number == number) return name.name;
  }
  return nullptr;
}

// A step's name: "entry" for step 1 unless the operation names it otherwise; null when unnamed.
constexpr const char* FindStepName(const EventOperation& operation, std::uint32_t step) {
  // The table is asked first so that an operation's own name for step 1 beats the default. Step 1
  // gives "the update sequence begins" for the update sequence, but "entry" for OpenRequest, whose
  // list starts at 2.
  const char* name = FindEventName(operation.steps, step);
  // The condition covers the whole `&&`, so an unnamed step other than 1 falls through to `name`,
  // which is null. Check the result before printing it.
  return name == nullptr && step == 1 ? "entry" : name;
}

}  // namespace bootrelay

#pragma once
// The end of an update: check the downloaded file against the signed
// manifest, put it in place of the old collector, start it and mark the
// hand-off as done; or refuse the update, remember the refused version and
// start the old collector again. Plain C++: no Qt; the window shows the
// message the result carries.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/handoff_file.h"
#include "up/download_task.h"

namespace collector::up {

struct ReplaceRequest {
    handoff::HandOffValues values;  // as read from up.ini
    std::string handOffPath;        // up.ini: the final mark, the refused version
    std::string sourceAddress;      // the update address as downloaded (trimmed)
    std::string downloadedFile;     // the temporary file the download wrote
    bool downloadComplete = false;  // the download task reported every byte
    TaskFailure failure = TaskFailure::None;
    std::int64_t announcedSize = 0; // the size the server announced
    std::int64_t bytesReceived = 0;
    std::string sha256;             // taken by the download; empty: the file is hashed here
    std::string publicKey;          // base64 of the Ed25519 public key
    std::string ownVersion;         // the version of this build
    // Asked once, right before the first file operation; false (the user
    // closed up meanwhile) ends the replacement there, nothing touched.
    std::function<bool()> mayCommit;
};

enum class ReplaceOutcome {
    Replaced,        // new program in place and started, mark "2"
    Cancelled,       // closed before the first file operation: nothing changed
    // Refusals: the old program is started again, the version remembered.
    Incomplete,      // the download is not the whole file
    TooLarge,        // larger than the largest update accepted
    TooSlow,         // the server sent too slowly
    NoKey,           // no (usable) public key configured
    NoSignature,     // the signed manifest could not be fetched or read
    BadSignature,    // the manifest is not signed with the key
    WrongVersion,    // the manifest names another version than the announced one
    NotNewer,        // the version is not newer than this build's
    BadFile,         // the file's size or SHA-256 differs from the manifest's
    UnsafeName,      // version or program name cannot be used as a file name
    WrongFolder,     // 软件运行目录 is not the folder that holds up's folder
    AlreadyInstalled, // this version (or a newer one) was installed before, yet
                      // collector asks for it again: it reports another version
    CannotPlace,     // the verified file could not be put into place
    NotStartable,    // the new program could not be started: the old one is back
    OldNotDeletable, // the old executable could not be moved out of the way
};

struct ReplaceResult {
    ReplaceOutcome outcome = ReplaceOutcome::Incomplete;
    std::string newProgramPath;
    std::string message;        // GBK; empty for Replaced and Cancelled
    bool oldProgramStarted = false;
};

// True for the outcomes that refuse the update.
bool isRefusal(ReplaceOutcome o);

// Paths up uses, from the hand-off values: the old executable, the new one
// ("collector" + version + suffix), the temporary download beside it and
// the name the old executable takes while the new one starts. UTF-8 paths
// (the hand-off values converted from the file's encoding).
std::string oldProgramPath(const handoff::HandOffValues& v);
std::string newProgramPath(const handoff::HandOffValues& v);
std::string temporaryDownloadPath(const handoff::HandOffValues& v);
std::string setAsidePath(const handoff::HandOffValues& v);

// The address of the signed manifest: the update address + ".sig".
std::string signatureAddress(const std::string& updateAddress);

// True when up.ini says `version`, or a newer one, was installed before: a
// collector asking for it again calls itself another version than the one
// it was published as, and installing it again would never end.
bool wasInstalledBefore(const std::string& handOffPath, const std::string& version);

// The names are usable: the version (isSafeVersion), the program name and
// the new executable's name (isPlainFileName).
bool namesAreSafe(const handoff::HandOffValues& v);

// 软件运行目录 ends with a separator and is the folder that holds up's own
// folder `updaterRunDirectory`.
bool isUpdatersParentFolder(const std::string& runFolder, const std::string& updaterRunDirectory);

// Checks the download against the manifest fetched from
// signatureAddress(sourceAddress): signed with the key, the announced
// version, newer than ownVersion, the file's size and SHA-256. Only then,
// durably: the new file is synced, the old executable moved aside, the new
// file moved into place and made executable, the folder synced, the new
// program started (by path, no arguments, waiting at most 1000 ms to see it
// run), the old one deleted and the mark "2" written. The installed version
// is written into up.ini before the new program starts (it reads the file at
// once); a new program that cannot be started is removed, the old one put
// back and the installed version reset to what it was. A missing old
// executable does not stop a verified update. Any refusal goes through
// refuseUpdate(). `stop` ends the checks early (Cancelled).
ReplaceResult replaceProgram(const ReplaceRequest& request, std::stop_token stop = {});

// Refuses the update: removes the temporary download, remembers the version
// as refused in up.ini (the mark stays "1") and, when `startOld`, starts the
// old program again. The message says why.
ReplaceResult refuseUpdate(const ReplaceRequest& request, ReplaceOutcome why, bool startOld = true);

// The message of an outcome, and up's message caption (GBK).
std::string outcomeMessage(ReplaceOutcome o);
std::string messageCaption();

}  // namespace collector::up

#pragma once
// The end of an update: check the downloaded file, put it in place of the old
// collector, start it and mark the hand-off as done. Plain C++: no Qt; the
// window shows the message the result carries.

#include <cstdint>
#include <stop_token>
#include <string>

#include "common/handoff_file.h"

namespace collector::up {

struct ReplaceRequest {
    handoff::HandOffValues values;  // as read from up.ini
    std::string handOffPath;        // up.ini, for the final mark
    std::string downloadedFile;     // the temporary file the download wrote
    bool downloadComplete = false;  // the download task reported every byte
    std::int64_t announcedSize = 0; // the size the server announced
    std::int64_t bytesReceived = 0;
    std::string publicKey;          // base64 of the Ed25519 public key
};

enum class ReplaceOutcome {
    Replaced,          // new program in place and started, mark "2"
    Incomplete,        // the download is not the whole file
    NoKey,             // no (usable) public key configured
    NoSignature,       // the signature could not be fetched or read
    BadSignature,      // the file is not the published one
    UnsafeName,        // version or program name cannot be used as a file name
    OldMissing,        // the old executable is gone
    OldNotDeletable,   // the old executable could not be deleted
    CannotPlace,       // the verified file could not be moved into place
};

struct ReplaceResult {
    ReplaceOutcome outcome = ReplaceOutcome::Incomplete;
    std::string newProgramPath;
    std::string message;  // GBK; empty for Replaced
};

// Paths up uses, from the hand-off values: the old executable, the new one
// ("collector" + version + suffix) and the temporary download beside it.
std::string oldProgramPath(const handoff::HandOffValues& v);
std::string newProgramPath(const handoff::HandOffValues& v);
std::string temporaryDownloadPath(const handoff::HandOffValues& v);

// The address of the signature: the update address + ".sig".
std::string signatureAddress(const std::string& updateAddress);

// Checks the download (size, then the signature fetched from
// signatureAddress()), and only then moves it into place, makes it
// executable, deletes the old executable, starts the new one (by path, no
// arguments, waiting at most 1000 ms for it) and writes the mark "2". On any
// failure the temporary file is removed, the old executable stays and the
// mark stays "1".
ReplaceResult replaceProgram(const ReplaceRequest& request, std::stop_token stop = {});

// The message caption of up (GBK).
std::string messageCaption();

}  // namespace collector::up

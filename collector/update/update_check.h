#pragma once
// The update check at start-up: read the descriptor /up.txt, compare its
// version with the program's own and, on an announcement, write up.ini,
// start the updater and tell the caller to end the program.

#include <stop_token>
#include <string>
#include <string_view>

namespace collector::update {

// The value after the first `marker` in `text`, up to the next `delimiter`
// (GBK character-start search). Empty when the marker does not occur, when
// no delimiter follows it, or when the delimiter follows directly.
std::string extractField(std::string_view text, std::string_view marker,
                         std::string_view delimiter);

// The four fields of the descriptor (GBK).
struct UpdateDescriptor {
    std::string version;                // "版本:"
    std::string updateAddress;          // "更新地址:"
    std::string releaseNotes;           // "版本说明:"
    std::string manualDownloadAddress;  // "手动下载:"
};

UpdateDescriptor parseDescriptor(std::string_view text);

enum class Announcement {
    None,        // no descriptor, an empty version, or a version not newer than the own
    UpdatesOff,  // no update key: nothing announced can be checked, so none is taken
    Refused,     // a version that cannot stand in a file name, or one up refused before
    // Installed once already (or an older one), yet this program reports an
    // older version: the published build calls itself another version.
    AlreadyInstalled,
    NewVersion,
};

// What the descriptor means for a program of version `own`. `fetched` is
// false when the descriptor could not be fetched: that is no announcement.
// Only a version newer than `own` (numeric parts compared) is announced; a
// build without an update key (`haveKey`) never hands off; `refused` is the
// version up refused last, `installed` the version up installed last (each
// empty when none): a version not newer than the installed one is never
// handed off to again, whatever `own` says.
Announcement classify(bool fetched, const UpdateDescriptor& d, std::string_view own,
                      std::string_view refused = {}, bool haveKey = true,
                      std::string_view installed = {});

enum class UpdateDecision {
    Continue,        // start-up goes on
    HandedOff,       // up.ini written and the updater started: end with exit code 0
    UpdaterMissing,  // up.ini written, no updater: show the message, then end with 0
};

struct UpdateCheckResult {
    UpdateDecision decision = UpdateDecision::Continue;
    Announcement announcement = Announcement::None;
    UpdateDescriptor descriptor;
    // A message for the user when start-up goes on (GBK; empty: none), and
    // its caption.
    std::string message;
    std::string caption;
};

// Writes up.ini into `runDirectory`/up and starts the updater there, by path
// and without arguments, waiting at most 1000 ms for it to take input.
// `programName` is the file name of the running executable.
UpdateDecision handOff(const std::string& runDirectory, const std::string& programName,
                       const UpdateDescriptor& d);

// The whole check: GET "http://" + update server + "/up.txt", classify
// (the own version and the key from settings(), the refused and the installed
// version from up.ini), and hand off on a new version. A version installed
// before gives the message alreadyInstalledText (also on the standard error
// output) and no hand-off. The run directory and the program name default to
// those of the running executable.
UpdateCheckResult checkForUpdate(std::stop_token stop = {});
UpdateCheckResult checkForUpdate(const std::string& runDirectory, const std::string& programName,
                                 std::stop_token stop = {});

// The message when the updater is missing (GBK): text and caption.
std::string updaterMissingText();
std::string updaterMissingCaption();

// The message when the announced version was installed before but this
// program reports `own` (GBK; the caption is updaterMissingCaption()).
std::string alreadyInstalledText(std::string_view installed, std::string_view own,
                                 std::string_view announced);

}  // namespace collector::update

/*
 * Decides whether a run would write into a read-only store and words the refusal. `writingPart`
 * maps the mode, and for collecting and `--lead` the run's details, to a short description or to
 * empty. `readOnlyRefusal` wraps that description with the store's location and file system.
 */
#include "read_only_store.h"

#include "common/gbk_text.h"
#include "store/keyword_identity.h"

namespace collector::cli {

std::string writingPart(const Options& o, const std::vector<std::string>& keywords,
                        const std::vector<std::string>& storedNames) {
    switch (o.mode) {
    case Mode::List:
    case Mode::Status: return {};
    // Only a keyword missing from the store makes collecting a write; the first such one is named,
    // converted from GBK to UTF-8. Keywords "LED" and "lamp" with only "LED" stored give
    // `collecting "lamp"`.
    case Mode::Collect:
        // A stored keyword is printed (and exported) from the store; any
        // other is a new search.
        for (const std::string& k : keywords)
            if (!findStoredName(storedNames, k)) return "collecting \"" + gbk::toUtf8(k) + "\"";
        return {};
    case Mode::Resume:
    case Mode::Recollect:
    case Mode::Refresh:
    case Mode::Delete:
    case Mode::Enqueue:
    case Mode::Work:
    case Mode::Import:
    case Mode::TeamRule:
    case Mode::ImportCustomers: return modeOption(o.mode);
    case Mode::Leads: return {};
    case Mode::Lead:
        // `--lead` alone only reads; `--take`, `--release`, a status, or a note or next date that
        // is set, even to an empty string, makes it a change.
        return o.leadTake || o.leadRelease || o.leadNote || o.leadNext || !o.leadStatus.empty()
                   ? "changing a lead (--lead)"
                   : std::string();
    // The team's logins: on the server as the admin, never through the store.
    case Mode::TeamSetup:
    case Mode::TeamAdd:
    case Mode::TeamRemove:
    case Mode::TeamList:
    case Mode::TeamLog: return {};
    }
    // Reached only for a value outside the listed modes.
    return "this command";
}

std::string readOnlyRefusal(const std::string& what, const StoreIdentity& store) {
    return what + " needs to write, but the database file " + store.location() +
           " is on a network file system or share (" + store.networkFileSystem() +
           ") and is opened read-only: SQLite's WAL mode needs memory shared on one "
           "machine, and several PCs writing one file on a share risk a corrupt file; collect "
           "into a team store instead (--store URI, and --store URI --import " +
           store.location() + " moves these rows there)";
}

}  // namespace collector::cli

// --import FILE: copies the keywords of a database file (their rows and task
// states) into the store, each keyword whole or not at all (store_import.h),
// saying on stderr what became of each and summing up.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "common/platform.h"
#include "store/sqlite/import_source.h"
#include "store/store_import.h"

namespace collector::cli {
namespace {

// Joins names with ", ", so {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

int importCommand(Context& c) {
    const std::string& path = c.o_.importFile;
    std::error_code ec;
    // A missing path or a directory is caught here as a usage error, before any attempt to open it
    // as a database.
    if (!std::filesystem::is_regular_file(platform::toPath(path), ec)) {
        std::fprintf(stderr, "collector-cli: --import: \"%s\" is no database file\n", path.c_str());
        return kUsageError;
    }
    ImportSource::Problem problem;
    std::string why;
    const std::unique_ptr<ImportSource> opened = ImportSource::open(path, problem, why);
    if (!opened) {
        std::fprintf(stderr, "collector-cli: --import: cannot read \"%s\": %s\n", path.c_str(),
                     why.c_str());
        // Only a file that is not a database counts as the caller's mistake; any other open
        // failure returns kIncomplete.
        return problem == ImportSource::Problem::NotADatabase ? kUsageError : kIncomplete;
    }
    // source refers into opened, which lives until the function returns, so it stays usable
    // throughout the import.
    SqliteStore& source = opened->store();
    c.beginCollecting();  // the heartbeat keeps the claims; a signal stops between keywords
    std::size_t copied = 0;
    std::vector<std::string> refused, collecting, failed;
    // Called for each keyword's outcome; both count arguments are ignored. A copied keyword is
    // reported on the progress display, every other outcome on stderr.
    const auto said = [&](const ImportOutcome& o, std::size_t, std::size_t) {
        const std::string name = utf8(o.keyword);
        // Why a keyword was not copied, after its name.
        std::string notCopied;
        switch (o.kind) {
        case ImportOutcome::Unreadable: notCopied = "is not copied: " + o.why; break;
        case ImportOutcome::BeingCollected:
            notCopied = "is being collected into \"" + path +
                        "\"; not copied: import it once it is complete";
            break;
        case ImportOutcome::Exists: notCopied = "is in the store already; not copied"; break;
        case ImportOutcome::NotCreated: notCopied = "could not be created in the store"; break;
        case ImportOutcome::NotWhole: notCopied = "could not be copied; nothing of it kept"; break;
        case ImportOutcome::Copied:
            c.progress_.message(name + ": copied");
            ++copied;
            break;
        }
        if (!notCopied.empty())
            std::fprintf(stderr, "collector-cli: \"%s\" %s\n", name.c_str(), notCopied.c_str());
        // The else-if keeps a keyword being collected out of the refused list; failed() is tested
        // separately, so one keyword can appear under both refused and failed.
        if (o.kind == ImportOutcome::BeingCollected) collecting.push_back(name);
        else if (o.refused()) refused.push_back(name);
        if (o.failed()) failed.push_back(name);
    };
    // The second lambda lets importKeywords see a Ctrl+C and stop; said is handed each keyword's
    // outcome as it is decided.
    importKeywords(source, *c.state_, said, [&] { return c.interrupts_->interrupted(); });
    // Pending progress messages are flushed before the summary line is written.
    c.progress_.flush();
    std::fprintf(stderr, "copied %zu, refused %zu", copied, refused.size());
    if (!refused.empty()) std::fprintf(stderr, ": %s", joined(refused).c_str());
    if (!collecting.empty())
        std::fprintf(stderr, "; being collected %zu: %s", collecting.size(),
                     joined(collecting).c_str());
    if (!failed.empty()) std::fprintf(stderr, "; failed %zu: %s", failed.size(), joined(failed).c_str());
    std::fputc('\n', stderr);
    // Claims this process holds are released before returning, whatever the import's outcome.
    if (c.state_) c.state_->releaseAll();
    if (c.interrupts_->interrupted()) return c.interrupts_->exitCode();
    // Any refused, still-collecting or failed keyword makes the run kIncomplete, even when others
    // were copied.
    return refused.empty() && collecting.empty() && failed.empty() ? 0 : kIncomplete;
}

}  // namespace collector::cli

// --enqueue, --enqueue-file: adds keywords to the team's queue, for the
// workers (--work) to take one at a time.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace collector::cli {
namespace {

// A keyword to queue and where it came from, for messages.
struct Entry {
    std::string utf8;
    std::string where;  // "" (an argument) or "FILE:LINE"
};

// Strips leading and trailing ASCII whitespace, so "  abc \r" becomes "abc"; a line of only
// whitespace gives an empty string.
std::string trimmed(const std::string& s) {
    const char* space = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The file's keywords, one a line; blank lines and # comments are skipped.
bool readKeywordFile(const std::string& path, std::vector<Entry>& out) {
    // Binary mode passes each line's bytes through unchanged; the trailing \r of a CRLF line is
    // then removed by trimmed.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    // number counts every physical line from 1, blank and comment lines included, so FILE:LINE
    // names the real line in the file.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // Only the very first line can start with the UTF-8 byte order mark; removing it keeps
        // those three bytes out of the first keyword.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // BOM
        std::string k = trimmed(line);
        // A # counts as a comment only as the first character after trimming; a keyword with a #
        // later on is kept whole.
        if (k.empty() || k[0] == '#') continue;
        out.push_back({std::move(k), path + ":" + std::to_string(number)});
    }
    // getline stopping at end of file sets failbit, not badbit, so only a real read error makes
    // the file unreadable.
    return !in.bad();
}

}  // namespace

int enqueueCommand(Context& c) {
    std::vector<Entry> entries;
    // Command-line keywords come first, then the file's, each in its own order; arguments carry no
    // position for messages.
    for (const std::string& k : c.o_.keywords) entries.push_back({k, {}});
    if (!c.o_.enqueueFile.empty() && !readKeywordFile(c.o_.enqueueFile, entries)) {
        std::fprintf(stderr, "collector-cli: cannot read \"%s\"\n", c.o_.enqueueFile.c_str());
        return kUsageError;
    }
    c.interrupts_ = std::make_unique<Interrupts>();  // Ctrl+C stops between keywords
    std::size_t queued = 0, skipped = 0, refused = 0, failed = 0;
    for (const Entry& e : entries) {
        // The interrupt is checked before each keyword, so the one being queued finishes, the rest
        // are left out, and the summary is still printed.
        if (c.interrupts_->interrupted()) break;
        const std::string at = e.where.empty() ? "" : e.where + ": ";
        std::string gbkKeyword, why;
        // A keyword that toSearchKeyword cannot convert is counted as refused, just like one the
        // store refuses, and so leads to kUsageError.
        if (!toSearchKeyword(e.utf8, gbkKeyword, why)) {
            std::fprintf(stderr, "collector-cli: %scannot queue \"%s\": %s\n", at.c_str(),
                         e.utf8.c_str(), why.c_str());
            ++refused;
            continue;
        }
        const char* already = nullptr;
        // Queued continues straight away; the three Already cases break out to the shared skipped
        // message below; Refused and Failed print their own error and continue.
        switch (c.state_->enqueue(gbkKeyword)) {
        case Enqueued::Queued: ++queued; continue;
        case Enqueued::AlreadyQueued: already = "is queued already"; break;
        case Enqueued::AlreadyRunning: already = "is being collected"; break;
        case Enqueued::AlreadyStored: already = "is stored already"; break;
        case Enqueued::Refused:
            std::fprintf(stderr, "collector-cli: %scannot queue \"%s\": the store refuses it\n",
                         at.c_str(), e.utf8.c_str());
            ++refused;
            continue;
        case Enqueued::Failed:
            std::fprintf(stderr, "collector-cli: %s\"%s\" could not be queued\n", at.c_str(),
                         e.utf8.c_str());
            ++failed;
            continue;
        }
        c.progress_.message(at + "\"" + e.utf8 + "\" " + already + "; skipped");
        ++skipped;
    }
    c.progress_.flush();
    std::fprintf(stderr, "queued %zu, skipped %zu, refused %zu", queued, skipped, refused);
    if (failed) std::fprintf(stderr, ", not queued %zu", failed);
    std::fputc('\n', stderr);
    // Exit precedence: an interrupt first, then any refusal as a usage error, then failed enqueues
    // as kIncomplete; skipped keywords alone still give 0.
    if (c.interrupts_->interrupted()) return c.interrupts_->exitCode();
    if (refused) return kUsageError;
    return failed ? kIncomplete : 0;
}

}  // namespace collector::cli

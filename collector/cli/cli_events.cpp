#include "cli_events.h"

#include "common/gbk_text.h"
#include "progress_display.h"
#include "row_writer.h"
#include "store/task_state.h"
#include "tsv_output.h"

namespace collector::cli {

namespace {
// Request failures told per task before the rest are only counted.
constexpr std::size_t kMessagesPerTask = 3;
}  // namespace

CliEvents::CliEvents(std::string keyword, std::size_t slot, Sinks sinks, std::size_t workTotal)
    : keyword_(std::move(keyword)), slot_(slot), sinks_(sinks), workTotal_(workTotal) {}

void CliEvents::harvested(const std::vector<std::string>& queue) {
    // The queue is stored before any member's row.
    sinks_.writer->post([this, queue] {
        if (sinks_.state && !sinks_.state->recordQueue(keyword_, queue))
            sinks_.progress->message(gbk::toUtf8(keyword_) +
                                     ": the task's queue could not be stored");
    });
}

void CliEvents::searchFailed(const std::string& error) {
    sinks_.writer->post([this, error] {
        if (sinks_.state) sinks_.state->recordSearchFailed(keyword_, error);
    });
}

void CliEvents::started(std::size_t total) {
    sinks_.progress->started(slot_, workTotal_ ? workTotal_ : total);
}

void CliEvents::memberTries(std::size_t, std::size_t tries) { tries_ = tries; }

void CliEvents::recordCollected(std::size_t i, const ContactRecord& record) {
    ++collected_;
    member(i, record, false, {});
}

void CliEvents::memberFailed(std::size_t i, const ContactRecord& record, const std::string& error) {
    ++failed_;
    member(i, record, true, error);
}

void CliEvents::member(std::size_t i, const ContactRecord& record, bool failed,
                       const std::string& error) {
    const std::size_t tries = tries_;
    sinks_.writer->post([this, i, record, failed, error, tries] {
        if (sinks_.state &&
            !sinks_.state->recordMember(keyword_, i, record,
                                        failed ? MemberState::Failed : MemberState::Collected,
                                        tries, error))
            ++unstored_;
        if (sinks_.out) sinks_.out->write(tsvLine(keyword_, record));
        if (sinks_.keep) sinks_.keep->push_back(record);
        if (sinks_.keepFailed) sinks_.keepFailed->push_back(failed);
        sinks_.progress->advanced(slot_, ++reported_);
    });
}

void CliEvents::requestRetried(const std::string&, const std::string&) { ++retried_; }

void CliEvents::requestFailed(const std::string& what, const std::string& error) {
    if (messages_++ < kMessagesPerTask || what == "search page")
        sinks_.progress->message(gbk::toUtf8(keyword_) + ": " + what +
                                 " request failed after its retries: " + error);
}

}  // namespace collector::cli

#include "cli_events.h"

#include <chrono>

#include "common/gbk_text.h"
#include "progress_display.h"
#include "store/row_writer.h"
#include "store/state_batch.h"
#include "store/task_types.h"
#include "tsv_output.h"

namespace collector::cli {

CliEvents::CliEvents(std::string keyword, std::size_t slot, Sinks sinks, std::size_t workTotal)
    : keyword_(std::move(keyword)), slot_(slot), sinks_(sinks), workTotal_(workTotal) {}

void CliEvents::harvested(const std::vector<std::string>& queue) {
    queue_ = queue;
    // The queue is stored before any member's row: writes keep their order.
    if (!sinks_.state) return;
    sinks_.state->add(StateWrite::queueOf(keyword_, queue), [this](WriteOutcome outcome) {
        if (outcome != WriteOutcome::Stored)
            sinks_.progress->message(gbk::toUtf8(keyword_) +
                                     ": the task's queue could not be stored");
    });
}

void CliEvents::queueExtended(std::size_t before, const std::vector<std::string>& added) {
    added_ = added.size();
    refreshing_ = true;  // the progress counts this run's members: the new ones
    queue_.resize(before);
    queue_.insert(queue_.end(), added.begin(), added.end());
    if (!sinks_.state) return;
    sinks_.state->add(StateWrite::extend(keyword_, before, added), [this](WriteOutcome outcome) {
        if (outcome != WriteOutcome::Stored)
            sinks_.progress->message(gbk::toUtf8(keyword_) +
                                     ": the refreshed queue could not be stored");
    });
}

void CliEvents::searchFailed(const std::string& error) {
    if (!sinks_.state) return;
    sinks_.state->add(StateWrite::searchFailed(keyword_, error), {});
}

void CliEvents::started(std::size_t total) {
    sinks_.progress->started(slot_, refreshing_ ? added_.load() : workTotal_ ? workTotal_ : total);
}

void CliEvents::memberTries(std::size_t, std::size_t tries) { tries_ = tries; }

void CliEvents::recordCollected(std::size_t i, const ContactRecord& record) {
    ++collected_;
    member(i, record, false, {});
}

void CliEvents::memberFailed(std::size_t i, const ContactRecord& record, const std::string& error) {
    ++failed_;
    // Every failed member has its line, naming it by login ID and place.
    const std::string id = i >= 1 && i <= queue_.size() ? gbk::toUtf8(queue_[i - 1]) : "?";
    sinks_.progress->message(gbk::toUtf8(keyword_) + ": member " + id + " (#" +
                             std::to_string(i) + ") failed: " + error);
    member(i, record, true, error);
}

void CliEvents::show(std::size_t, const ContactRecord& record, bool failed) {
    if (sinks_.out) sinks_.out->write(tsvLine(keyword_, record));
    if (sinks_.keep) sinks_.keep->push_back(record);
    if (sinks_.keepFailed) sinks_.keepFailed->push_back(failed);
    sinks_.progress->advanced(slot_, ++reported_);
}

void CliEvents::member(std::size_t i, const ContactRecord& record, bool failed,
                       const std::string& error) {
    auto shown = [this, i, record, failed](WriteOutcome outcome) {
        if (outcome == WriteOutcome::Refused) {
            // Another worker owns the member now: its row is that worker's,
            // printed and stored there, so it is neither lost nor shown twice.
            ++refused_;
            sinks_.progress->advanced(slot_, ++reported_);
            return;
        }
        if (outcome == WriteOutcome::Failed) {
            // Tried once more first: the row is shown once, when stored or
            // when it is known that it will not be.
            auto notStored = [this, i, record, failed] {
                ++unstored_;
                show(i, record, failed);
            };
            if (!sinks_.unwritten || !sinks_.unwritten(i, notStored)) notStored();
            return;
        }
        show(i, record, failed);
    };
    if (!sinks_.state) {
        sinks_.writer->post([shown] { shown(WriteOutcome::Stored); });
        return;
    }
    StateWrite w = StateWrite::member(keyword_, i, record,
                                      failed ? MemberState::Failed : MemberState::Collected,
                                      tries_, error);
    w.collectedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Each line is printed once its row and state are stored (with the rest
    // of its batch).
    sinks_.state->add(std::move(w), shown);
}

void CliEvents::requestRetried(const std::string&, const std::string&) { ++retried_; }

void CliEvents::requestFailed(const std::string& what, const std::string& error) {
    // A member's failure has its own line (memberFailed); the search's is here.
    if (what == "search page")
        sinks_.progress->message(gbk::toUtf8(keyword_) + ": " + what +
                                 " request failed after its retries: " + error);
}

}  // namespace collector::cli

namespace collector::cli {

void CliEvents::waiting(std::chrono::milliseconds wait, const std::string& why) {
    // A long silence explained: one line as the wait begins.
    const long long seconds = (wait.count() + 999) / 1000;
    sinks_.progress->message(gbk::toUtf8(keyword_) + ": waiting " + std::to_string(seconds) +
                             " s: " + why);
}

}  // namespace collector::cli

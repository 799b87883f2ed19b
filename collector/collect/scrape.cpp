#include "scrape.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <queue>

#include "common/gbk_text.h"
#include "common/host_pacer.h"
#include "common/http_get.h"
#include "common/http_retry.h"
#include "common/settings.h"
#include "contact_extract.h"
#include "marketplace_url.h"
#include "status_texts.h"
#include "task_events.h"

namespace collector {
namespace {

// How many members may be worked out ahead of one that waits for a retry:
// enough to cover a pause and a second round of tries of one member (a few
// seconds of requests), so the run rarely stands still for it. Each holds
// one record until it is reported.
constexpr std::size_t kMaxAhead = 1024;

// One member in hand: which of its two requests is done, and when its next
// try is due.
struct Member {
    std::size_t index = 0;     // in the work list
    std::size_t position = 0;  // in the queue, 1-based
    bool cardDone = false;
    std::string cardText;
    int cardTries = 0;
    int pageTries = 0;
    RetryClock::time_point due{};
    std::string waitHost;  // of the request that waits for its retry
    std::string waitWhy;   // why, for a person

    bool operator>(const Member& other) const { return due > other.due; }
};

struct Result {
    bool failed = false;
    std::size_t tries = 0;
    ContactRecord record;
    std::string error;
};

enum class Try { Done, Again, Failed };

class Run {
public:
    Run(const std::vector<std::string>& queue, const std::vector<std::size_t>& positions,
        TaskEvents& events, std::stop_token stop, PositionSource more = {})
        : queue_(queue), positions_(positions), events_(events), stop_(std::move(stop)),
          settings_(settings()), more_(std::move(more)) {}

    std::size_t work() {
        const std::size_t n = queue_.size();
        for (;;) {
            if (stop_.stop_requested()) return emitted_;
            // All given is in hand and nothing waits for a retry: ask for more.
            if (more_ && started_ == positions_.size() && waiting_.empty()) {
                std::vector<std::size_t> next = more_(kBatch);
                if (stop_.stop_requested()) return emitted_;
                if (next.empty()) {
                    more_ = nullptr;
                } else {
                    for (std::size_t p : next)
                        if (p >= 1 && p <= n) positions_.push_back(p);
                }
            }
            if (emitted_ >= positions_.size() && !more_) break;
            std::optional<Member> m;
            const auto now = RetryClock::now();
            if (!waiting_.empty() && waiting_.top().due <= now) {
                m = waiting_.top();
                waiting_.pop();
            } else if (started_ < positions_.size() && started_ - emitted_ < kMaxAhead) {
                m.emplace();
                m->index = started_++;
                m->position = positions_[m->index];
                events_.status(kScrapeStatus, status_text::analysingMember(m->position, n));
            } else if (!waiting_.empty()) {
                const Member& next = waiting_.top();
                if (next.due - now > kNoticeableWait &&
                    HostPacer::shared().claimNotice(next.waitHost, next.due))
                    events_.waiting(std::chrono::ceil<std::chrono::milliseconds>(next.due - now),
                                    next.waitWhy);
                if (!sleepUntil(next.due, stop_)) return emitted_;
                continue;
            } else {
                break;  // nothing in hand and nothing left: cannot happen
            }
            step(*m);
        }
        return emitted_;
    }

private:
    // One request of a member; Again when it is to be retried later (the
    // member then waits in waiting_). A transient failure is retried as the
    // settings say; when a round of tries is used up, the member waits once
    // more (the second step of the backoff) and gets one more round,
    // while the run goes on with the members after it.
    // `absentOk`: a 404 or 410 says the page does not exist, which is an
    // answer (Done), not a failure.
    Try request(Member& m, const std::string& url, const char* what, int& tries,
                HttpResponse& out, bool absentOk = false) {
        out = politeFetch(url, stop_, notice_);
        ++tries;
        if (out.stopped) return Try::Again;  // the run ends at the loop's check
        if (!fetchFailed(out)) return Try::Done;
        if (absentOk && out.ok && (out.status == 404 || out.status == 410)) return Try::Done;
        const std::string why = failureText(out);
        const int perRound = settings_.retries + 1;
        const int rounds = settings_.retries > 0 ? 2 : 1;
        if (isTransientFailure(out) && tries < rounds * perRound) {
            events_.requestRetried(what, why);
            const int retry = tries < perRound    ? tries
                              : tries == perRound ? 2
                                                  : tries - perRound;
            m.due = RetryClock::now() + retryDelay(retry, out, settings_.retryBaseMs,
                                                   settings_.retryMaxMs, retryJitter());
            m.waitHost = HostPacer::hostOf(url);
            m.waitWhy = retryWaitReason(out);
            return Try::Again;
        }
        events_.requestFailed(what, why);
        return Try::Failed;
    }

    void step(Member& m) {
        const std::string& id = queue_[m.position - 1];
        HttpResponse r;
        if (!m.cardDone) {
            switch (request(m, memberCardUrl(id), "member card", m.cardTries, r)) {
            case Try::Again:
                if (stop_.stop_requested()) return;
                return waiting_.push(std::move(m));
            case Try::Failed:
                // No card, no contact: a page that belongs to no card is not
                // read, and no field is made up.
                return finish(m, {true, 0, ContactRecord{}, "member card: " + failureText(r)});
            case Try::Done:
                m.cardText = gbk::cutAtZero(std::move(r.body));
                m.cardDone = true;
                break;
            }
        }
        // An ID that cannot be a host label has no contact page to fetch.
        const std::string pageUrl = contactPageUrl(id);
        std::string pageText;
        if (!pageUrl.empty()) {
            switch (request(m, pageUrl, "contact page", m.pageTries, r, true)) {
            case Try::Again:
                if (stop_.stop_requested()) return;
                return waiting_.push(std::move(m));
            case Try::Failed:
                return finish(m, {true, 0, extractContact(m.cardText, std::string()),
                                  "contact page: " + failureText(r)});
            case Try::Done:
                // A member without a contact page has no mobile number.
                if (!isErrorStatus(r)) pageText = gbk::cutAtZero(std::move(r.body));
                break;
            }
        }
        finish(m, {false, 0, extractContact(m.cardText, pageText), {}});
    }

    // Keeps the result until every member before it in the work list is
    // reported, then reports the run of results that are ready.
    void finish(const Member& m, Result result) {
        result.tries = static_cast<std::size_t>(m.cardTries + m.pageTries);
        ready_.emplace(m.index, std::move(result));
        for (auto it = ready_.begin(); it != ready_.end() && it->first == emitted_;
             it = ready_.erase(it)) {
            const std::size_t position = positions_[emitted_];
            events_.memberTries(position, it->second.tries);
            if (it->second.failed)
                events_.memberFailed(position, it->second.record, it->second.error);
            else
                events_.recordCollected(position, it->second.record);
            ++emitted_;
        }
    }

    // Members asked for at a time from a source of more: as many as a
    // worker's group commit writes at once, so a claim and a commit go with
    // each batch rather than with each member.
    static constexpr std::size_t kBatch = 16;

    const std::vector<std::string>& queue_;
    std::vector<std::size_t> positions_;  // the work list; grows from more_
    TaskEvents& events_;
    std::stop_token stop_;
    const Settings settings_;
    const WaitNotice notice_ = [this](std::chrono::milliseconds wait, const std::string& why) {
        events_.waiting(wait, why);
    };
    PositionSource more_;
    std::size_t started_ = 0;
    std::size_t emitted_ = 0;
    std::priority_queue<Member, std::vector<Member>, std::greater<>> waiting_;
    std::map<std::size_t, Result> ready_;
};

}  // namespace

std::size_t scrapeContactCards(const std::vector<std::string>& queue,
                               const std::vector<std::size_t>& positions, TaskEvents& events,
                               std::stop_token stop) {
    const std::size_t n = queue.size();
    events.started(n);
    const std::size_t done = Run(queue, positions, events, stop).work();
    if (done < positions.size()) return done;
    events.status(kScrapeStatus, status_text::scrapeFinished(n));
    events.finished(n);
    return done;
}

std::size_t scrapeContactCards(const std::vector<std::string>& queue,
                               const std::vector<std::size_t>& positions, TaskEvents& events,
                               std::stop_token stop, const PositionSource& more) {
    if (!more) return scrapeContactCards(queue, positions, events, stop);
    const std::size_t n = queue.size();
    events.started(n);
    const std::size_t done = Run(queue, positions, events, stop, more).work();
    if (stop.stop_requested()) return done;
    events.status(kScrapeStatus, status_text::scrapeFinished(n));
    events.finished(n);
    return done;
}

std::size_t scrapeContactCards(const std::vector<std::string>& queue, TaskEvents& events,
                               std::stop_token stop) {
    std::vector<std::size_t> all(queue.size());
    std::iota(all.begin(), all.end(), std::size_t{1});
    return scrapeContactCards(queue, all, events, stop);
}

}  // namespace collector

/*
 * Fills an httplib response with the error answers of a failing marketplace, and keeps a per-host
 * token bucket that decides when a 429 is due. httpDate and retryAfterValue build the Retry-After
 * text. tooManyRequests and serviceBusy add that header only when the text is not empty, so the
 * caller chooses seconds, a date or no header. HostThrottle::admit refills a host's bucket from
 * the time since its last call, under one mutex shared by all hosts. reset forgets every host, so
 * each starts full again.
 */
#include "fault_answers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "page_text.h"

namespace collector::marketsim {

std::string httpDate(std::chrono::system_clock::time_point t) {
    // Fixed English names: strftime's %a and %b follow the locale.
    static const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The civil date of the UTC time point (no gmtime_r on Windows).
    using namespace std::chrono;
    // Flooring to days gives midnight UTC, and t - day is the time of day: 1994-11-06 08:49:37.6
    // gives the day 1994-11-06 and, floored to seconds, 08:49:37.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(t - day)};
    // c_encoding counts Sunday as 0, the same order as dayNames.
    const unsigned weekday = std::chrono::weekday{day}.c_encoding();
    char buf[40];
    // month() runs from 1 to 12, hence the minus one to index months; the fixed form is 29
    // characters, well inside buf.
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[weekday],
                  static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

std::string retryAfterValue(int seconds, bool asDate, std::chrono::system_clock::time_point now) {
    if (!asDate) return std::to_string(seconds);
    // Rounding up before adding keeps the date from falling short: now 10:00:00.3 plus 120 seconds
    // gives 10:02:01, not 10:02:00.
    const auto whole = std::chrono::ceil<std::chrono::seconds>(now);
    return httpDate(whole + std::chrono::seconds(seconds));
}

void tooManyRequests(httplib::Response& res, const std::string& retryAfter) {
    res.status = 429;
    if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
    res.set_content(
        "<html><head><title>429 Too Many Requests</title></head>"
        "<body><h1>429 Too Many Requests</h1></body></html>\n",
        "text/html");
}

void internalError(httplib::Response& res) {
    res.status = 500;
    res.set_content(
        "<html><head><title>500 Internal Server Error</title></head>"
        "<body><h1>500 Internal Server Error</h1></body></html>\n",
        "text/html");
}

void serviceBusy(httplib::Response& res, const std::string& retryAfter) {
    res.status = 503;
    if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
    // Built once, on the first call, and shared by every later answer; the page names GBK both in
    // its meta tag and in the Content-Type.
    static const std::string page =
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\" />"
        "<title>503 Service Unavailable</title></head><body><p>" +
        pages::g("系统繁忙，请稍后再试。") + "</p></body></html>\n";
    res.set_content(page, "text/html; charset=GBK");
}

void errorPage(httplib::Response& res, int status) {
    res.status = status;
    // Statuses not listed get a reason by their class: 418 gives "418 Client Error" and 502 gives
    // "502 Server Error".
    const char* reason = status == 400   ? "Bad Request"
                         : status == 401 ? "Unauthorized"
                         : status == 403 ? "Forbidden"
                         : status == 404 ? "Not Found"
                         : status == 410 ? "Gone"
                         : status < 500  ? "Client Error"
                                         : "Server Error";
    const std::string line = std::to_string(status) + " " + reason;
    res.set_content("<html><head><title>" + line + "</title></head><body><h1>" + line +
                        "</h1></body></html>\n",
                    "text/html");
}

bool HostThrottle::admit(const std::string& host, double rate, Clock::time_point now) {
    // At least one token, so a rate below one per second still admits requests: at rate 0.5 a new
    // host gets one request, then waits 2 s for the next token.
    const double capacity = std::max(rate, 1.0);
    std::lock_guard lock(mu_);
    // A host seen for the first time gets a full bucket stamped now and skips the refill.
    auto [it, fresh] = buckets_.try_emplace(host, Bucket{capacity, now});
    Bucket& b = it->second;
    // The refill runs only when time has moved forward, so an earlier now adds no tokens and never
    // moves last back. At rate 2 with 0.3 tokens, 0.5 s later gives min(2, 0.3 + 1.0) = 1.3: one
    // request is admitted and 0.3 is left.
    if (!fresh && now > b.last) {
        b.tokens = std::min(capacity,
                            b.tokens + rate * std::chrono::duration<double>(now - b.last).count());
        b.last = now;
    }
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

void HostThrottle::reset() {
    std::lock_guard lock(mu_);
    buckets_.clear();
}

}  // namespace collector::marketsim

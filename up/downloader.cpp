/*
 * Downloads one file at a time on a thread of its own, driving one libcurl multi handle over up to
 * five connections that each fetch a byte range of an http(s) or ftp file into a local file.
 * Downloader::addTask copies the settings into a TransferShared, which the downloader and the
 * thread share, and starts a thread running TransferRun::run; Downloader::stop requests a stop,
 * wakes the multi handle and joins the thread. The first request, the probe, learns the size,
 * after which learnSize opens the local file and splits the rest into ranges for more connections.
 * Received bytes are gathered per connection, written at their offsets and hashed in file order,
 * and each request's start, end and failure goes to the settings' callback as an event.
 */
#include "up/downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "common/platform.h"
#include "up/local_file.h"
#include "up/prefix_hasher.h"

namespace collector::up {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound for settings.connections: learnSize clamps the requested count to 1 through 5.
constexpr int kMaxConnections = 5;
// An http file smaller than this is fetched over one connection.
constexpr std::int64_t kSmallFileBytes = 20480;
// A range that fails this many times in a row without a new byte, or this
// many times in all, fails the task.
constexpr int kMaxFailsWithoutProgress = 5;
constexpr int kMaxAttempts = 50;
// Received bytes are written to the file in blocks of about this size.
constexpr std::size_t kWriteBlockBytes = 256 * 1024;

// Compares the first strlen(prefix) characters of `s` ignoring case; only `s` is lowered, so
// `prefix` must be given in lower case.
bool startsWithNoCase(const std::string& s, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

enum class Scheme { None, Http, Ftp };

Scheme schemeOf(const std::string& url) {
    if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://")) return Scheme::Http;
    if (startsWithNoCase(url, "ftp://")) return Scheme::Ftp;
    return Scheme::None;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
bool parseContentRange(const std::string& v, std::int64_t& first, std::int64_t& last,
                       std::int64_t& total) {
    // All three numbers must be read, and 0 <= first <= last < total must hold. Example: "bytes
    // 0-99/1000" gives first 0, last 99, total 1000.
    long long a = 0, b = 0, t = 0;
    if (std::sscanf(v.c_str(), " bytes %lld-%lld/%lld", &a, &b, &t) != 3) return false;
    if (a < 0 || b < a || t <= b) return false;
    first = a;
    last = b;
    total = t;
    return true;
}

// Header lines arrive with their CRLF ending; trailing CR, LF and spaces and leading spaces are
// removed.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

}  // namespace

// State shared by the downloader and the task's thread.
struct TransferShared {
    DownloadTaskSettings settings;
    DownloadTask task;
    // Requested by Downloader::stop and checked by run once per turn of its loop.
    std::stop_source stop;
    // Made by addTask and cleaned up in the destructor, only once the last owner of this object
    // lets go.
    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    // Set under `mutex` by the thread after run returns; addTask and stop read it under the same
    // mutex.
    bool finished = false;
    // Held while an event is delivered; a downloader that gives up waiting
    // for the task turns the events off, so none arrives after it is gone.
    std::mutex callbackMutex;
    bool callbacksOff = false;

    // The thread's lambda holds a shared_ptr to this object, so the multi handle outlives the run
    // that uses it.
    ~TransferShared() {
        if (multi) curl_multi_cleanup(multi);
    }
};

// One task's run on its own thread.
class TransferRun {
public:
    explicit TransferRun(TransferShared& shared)
        : s_(shared), settings_(shared.settings), task_(shared.task) {}

    void run();

private:
    // One connection's byte range and the state of its current request: offset to end is what is
    // still wanted, rangeStart to writtenTo what is already on the file.
    struct Conn {
        TransferRun* run = nullptr;
        CURL* easy = nullptr;
        std::int64_t offset = 0;   // next byte wanted
        std::int64_t end = -1;     // last byte wanted; -1 while the size is unknown
        std::int64_t offsetAtStart = 0;
        std::int64_t furthest = 0;  // the furthest any request of this range got
        bool probe = false;        // the first request, which learns the size
        bool checked = false;      // the answer's headers have been checked
        bool rejected = false;     // the answer did not fit the request
        bool reachedEnd = false;
        bool active = false;
        bool gotData = false;
        std::string contentRange;
        std::string pending;  // received bytes not yet written, from pendingOffset on
        std::int64_t pendingOffset = 0;
        std::int64_t rangeStart = 0;  // the first byte of this connection's range
        std::int64_t writtenTo = 0;   // the range's bytes before this are on the file
        Clock::time_point lastActivity;
        Clock::time_point retryAt;
        int failsWithoutProgress = 0;
        int attempts = 0;
        char errorBuffer[CURL_ERROR_SIZE] = {};
    };

    // libcurl calls these with the Conn pointer passed as WRITEDATA and HEADERDATA.
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);

    // Events go out under callbackMutex, so Downloader::stop can wait for one in progress and then
    // switch the rest off; with no callback, or callbacks off, the answer is 0.
    int emit(TransferEvent& e) {
        e.task = &task_;
        std::lock_guard lock(s_.callbackMutex);
        return (settings_.eventCallback && !s_.callbacksOff) ? settings_.eventCallback(e) : 0;
    }
    void emit(int type, std::int64_t v1, std::int64_t v2 = 0, std::string text = {}) {
        TransferEvent e;
        e.type = type;
        e.value1 = v1;
        e.value2 = v2;
        e.text = std::move(text);
        emit(e);
    }

    bool startRequest(Conn& c);
    void finishRequest(Conn& c, CURLcode result);
    bool checkAnswer(Conn& c);
    bool learnSize(Conn& c, std::int64_t size, bool ranges);
    bool openLocalFile();
    bool flush(Conn& c);
    bool advanceHash();
    // Only the first reason and kind are kept; later calls just keep failed_ set, which ends run's
    // loop.
    void fail(std::string why, TaskFailure kind = TaskFailure::Other) {
        if (!failed_) {
            task_.error_ = std::move(why);
            task_.failure_ = kind;
        }
        failed_ = true;
    }

    TransferShared& s_;
    const DownloadTaskSettings& settings_;
    DownloadTask& task_;
    Scheme scheme_ = Scheme::None;
    std::list<Conn> conns_;  // stable addresses: the handles point at their Conn
    LocalFile file_;
    PrefixHasher hasher_;
    bool failed_ = false;
    // The connection count learnSize chose; startRequest divides the speed limit by it.
    int plannedConnections_ = 1;
};

// A status line starting with "http/" begins a new answer, so a Content-Range seen before a
// redirect is dropped; substr(14) skips "content-range:". Any header line counts as activity for
// the idle limit.
std::size_t TransferRun::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& c = *static_cast<Conn*>(user);
    const std::string line(data, size * count);
    if (startsWithNoCase(line, "http/")) c.contentRange.clear();  // a new answer (redirects)
    else if (startsWithNoCase(line, "content-range:")) c.contentRange = trimmed(line.substr(14));
    c.lastActivity = Clock::now();
    return size * count;
}

// The first body bytes trigger checkAnswer; returning a count other than n makes libcurl abort the
// request.
std::size_t TransferRun::onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto& c = *static_cast<Conn*>(user);
    TransferRun& r = *c.run;
    const std::size_t n = size * count;
    c.lastActivity = Clock::now();
    c.gotData = true;
    if (!c.checked) {
        c.checked = true;
        if (!r.checkAnswer(c)) {
            c.rejected = true;
            return 0;  // aborts this request
        }
    }
    if (r.failed_) return 0;
    // `want` is what the range still needs and k caps this block to it. Example: offset 90, end
    // 99, 20 bytes arrive: k is 10, offset becomes 100, reachedEnd is set and 0 is returned.
    const std::int64_t want = c.end - c.offset + 1;
    const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(want, n));
    if (k > 0) {
        // Small reads are gathered into larger writes.
        if (c.pending.empty()) c.pendingOffset = c.offset;
        c.pending.append(data, k);
        c.offset += static_cast<std::int64_t>(k);
        // Bytes are counted when gathered, before they are written.
        r.task_.bytesDone_ += static_cast<std::int64_t>(k);
        // A failed write aborts this request by returning 0.
        if (c.pending.size() >= kWriteBlockBytes && !r.flush(c)) return 0;
    }
    if (c.offset > c.end) {
        c.reachedEnd = true;
        if (k < n) return 0;  // the range is complete; the rest belongs to other connections
    }
    return n;
}

// Decides whether an answer fits its request. For a probe with no size yet it learns the size: a
// 206 starting at byte 0 means ranges work, a plain 200 with a length means the file comes whole.
// Later http answers must be exactly the range asked for, or the whole file again with the known
// size.
bool TransferRun::checkAnswer(Conn& c) {
    long status = 0;
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(c.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);

    if (scheme_ == Scheme::Ftp) {
        if (c.probe && task_.size_ < 0) {
            if (length < 0) {
                fail("the server gave no file size");
                return false;
            }
            // Ranges are passed as false, so an ftp task always ends up on one connection.
            return learnSize(c, length, false);
        }
        // A later ftp answer fits only when its reported length equals the known size.
        return length == task_.size_;
    }

    std::int64_t first = 0, last = 0, total = 0;
    const bool ranged =
        status == 206 && parseContentRange(c.contentRange, first, last, total);
    if (c.probe && task_.size_ < 0) {
        if (ranged && first == 0) return learnSize(c, total, true);
        if (status == 200) {
            if (length < 0) {
                fail("the server gave no file size");
                return false;
            }
            return learnSize(c, length, false);
        }
        return false;
    }
    // The Content-Range must start at this connection's offset and give the same total as the
    // probe did.
    if (task_.rangesSupported_)
        return ranged && first == c.offset && total == task_.size_;
    return status == 200 && length == task_.size_;  // the whole file again
}

// Records the size, opens the file (which may raise FileExists), sends SizeKnown, then splits the
// file into n ranges, the probe keeping the first. Example: size 100000 over 3 connections gives
// chunk 33334: the probe takes 0-33333, then 33334-66667 and 66668-99999.
bool TransferRun::learnSize(Conn& c, std::int64_t size, bool ranges) {
    if (settings_.maxBytes > 0 && size > settings_.maxBytes) {
        // Refused before the file is made: an announced size never fills the disk.
        fail("the file is larger than " + std::to_string(settings_.maxBytes) + " bytes",
             TaskFailure::TooLarge);
        return false;
    }
    task_.size_ = size;
    task_.rangesSupported_ = ranges;
    TransferEvent known;
    known.type = SizeKnown;
    known.value1 = size;
    if (!openLocalFile()) return false;
    known.text = task_.localFile_;
    emit(known);

    int n = std::clamp(settings_.connections, 1, kMaxConnections);
    // One connection when the server gave no ranges, an http file is under kSmallFileBytes, or
    // there are fewer bytes than connections.
    if (!ranges || (scheme_ == Scheme::Http && size < kSmallFileBytes)) n = 1;
    if (size < n) n = 1;
    plannedConnections_ = n;
    task_.connectionsUsed_ = n;
    const std::int64_t chunk = (size + n - 1) / n;
    // With one connection the probe's range is the whole file.
    c.end = (n == 1 ? size : chunk) - 1;
    for (int i = 1; i < n; ++i) {
        Conn& more = conns_.emplace_back();
        more.run = this;
        more.offset = chunk * i;
        more.rangeStart = more.offset;
        more.writtenTo = more.offset;
        more.furthest = more.offset;
        more.end = std::min(size, chunk * (i + 1)) - 1;
        more.retryAt = Clock::now();  // the main loop starts it
    }
    return true;
}

// Writes the gathered bytes at their file offset; only a successful write is fed to the hasher and
// advances writtenTo. pending is cleared either way, and a failed write fails the task.
bool TransferRun::flush(Conn& c) {
    if (c.pending.empty()) return true;
    const bool ok = file_.writeAt(c.pendingOffset, c.pending.data(), c.pending.size());
    if (ok) {
        hasher_.written(c.pendingOffset, c.pending.data(), c.pending.size());
        c.writtenTo = c.pendingOffset + static_cast<std::int64_t>(c.pending.size());
    }
    c.pending.clear();
    if (!ok) fail("the local file cannot be written");
    return ok && advanceHash();
}

// Takes the hash over ranges that other connections wrote ahead, once the
// bytes before them are hashed.
bool TransferRun::advanceHash() {
    // Repeats until a pass moves nothing: a connection whose range begins at or before the hashed
    // end and has written past it lets catchUp read the file up to its writtenTo. Example: ranges
    // 0-9 and 10-19 both written, hash at 10: the second range catches it up to 20.
    for (bool moved = true; moved;) {
        moved = false;
        for (const Conn& c : conns_) {
            const std::int64_t at = hasher_.hashedTo();
            if (c.rangeStart <= at && at < c.writtenTo) {
                if (!hasher_.catchUp(task_.localFile_, c.writtenTo)) {
                    fail("the local file cannot be read back");
                    return false;
                }
                moved = true;
            }
        }
    }
    return true;
}

// When the path exists the callback decides: 1 fails the task, 2 with a non-empty newName uses
// that name, anything else tries "name(1)", "name(2)" and on until a free one.
bool TransferRun::openLocalFile() {
    namespace fs = std::filesystem;
    std::string path = settings_.localFile;
    std::error_code ec;
    if (fs::exists(platform::toPath(path), ec)) {
        TransferEvent e;
        e.type = FileExists;
        e.text = path;
        const int answer = emit(e);
        if (answer == 1) {
            fail("the download was dropped: the local file exists");
            return false;
        }
        if (answer == 2 && !e.newName.empty()) {
            path = e.newName;
        } else {
            for (int i = 1;; ++i) {
                const std::string candidate = settings_.localFile + "(" + std::to_string(i) + ")";
                if (!fs::exists(platform::toPath(candidate), ec)) {
                    path = candidate;
                    break;
                }
            }
        }
    }
    task_.localFile_ = path;
    // The file is created knowing the size announced by the server.
    if (!file_.create(path, task_.size_)) {
        fail("the local file cannot be created");
        return false;
    }
    return true;
}

// Each attempt gets a fresh easy handle and reset per-request flags; the Conn pointer goes in as
// PRIVATE, WRITEDATA and HEADERDATA so the callbacks and run's loop find it.
bool TransferRun::startRequest(Conn& c) {
    c.easy = curl_easy_init();
    if (!c.easy) return false;
    CURL* e = c.easy;
    c.checked = false;
    c.rejected = false;
    c.reachedEnd = false;
    c.gotData = false;
    c.contentRange.clear();
    c.errorBuffer[0] = '\0';
    if (task_.size_ >= 0 && !task_.rangesSupported_) {
        // Without ranges a new request fetches the whole file again.
        task_.bytesDone_ -= c.offset;
        c.offset = 0;
        c.writtenTo = 0;
        hasher_.restart();
    }
    c.offsetAtStart = c.offset;
    ++c.attempts;

    curl_easy_setopt(e, CURLOPT_URL, settings_.sourceAddress.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &c);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Only http, https and ftp are fetched, and redirects may lead only to http or https.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "collector-up");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeoutMs));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::clamp(settings_.receiveBlockBytes, 1024, 512 * 1024)));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c.errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TransferRun::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TransferRun::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &c);
    // The limit is per connection: speedLimit split evenly over the planned connections, at least
    // 1 byte per second. Example: 100000 over 3 connections gives 33333 each.
    if (settings_.speedLimit > 0)
        curl_easy_setopt(e, CURLOPT_MAX_RECV_SPEED_LARGE,
                         static_cast<curl_off_t>(std::max<std::int64_t>(
                             1, settings_.speedLimit / plannedConnections_)));
    if (scheme_ == Scheme::Ftp) {
        curl_easy_setopt(e, CURLOPT_USERNAME, settings_.userName.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, settings_.password.c_str());
        // Text mode for type 2, or for type 3 when the extension is empty or not in
        // binaryExtensions; wrapping the list and the extension in '|' makes an entry match only
        // whole.
        bool text = settings_.ftpTransferType == 2;
        if (settings_.ftpTransferType == 3) {
            const std::string ext =
                platform::fromPath(platform::toPath(settings_.sourceAddress).extension());
            text = ext.empty() || ("|" + settings_.binaryExtensions + "|").find("|" + ext + "|") ==
                                      std::string::npos;
        }
        curl_easy_setopt(e, CURLOPT_TRANSFERTEXT, text ? 1L : 0L);
    } else {
        // An http status of 400 or more makes the request fail.
        curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
        // The probe asks for "0-", so a server with ranges answers 206 with the total in
        // Content-Range; later ranged requests ask for offset-end exactly.
        if (c.probe && task_.size_ < 0) {
            curl_easy_setopt(e, CURLOPT_RANGE, "0-");
        } else if (task_.rangesSupported_) {
            const std::string range = std::to_string(c.offset) + "-" + std::to_string(c.end);
            curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by libcurl
        }
    }
    // The handle is freed at once and the caller fails the task.
    if (curl_multi_add_handle(s_.multi, e) != CURLM_OK) {
        curl_easy_cleanup(e);
        c.easy = nullptr;
        return false;
    }
    c.active = true;
    c.lastActivity = Clock::now();
    emit(RangeStarted, c.offset, c.end);
    return true;
}

// Called for each ended request, from libcurl's done message or run's idle check; it removes and
// frees the handle, writes what arrived, then either marks the range done or reports RangeFailed
// and schedules a retry or fails the task.
void TransferRun::finishRequest(Conn& c, CURLcode result) {
    long status = 0;
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
    // An empty answer never reaches onData: check it here.
    if (result == CURLE_OK && !c.checked) {
        c.checked = true;
        if (!checkAnswer(c)) c.rejected = true;
        else if (task_.size_ == 0) c.reachedEnd = true;
    }
    curl_multi_remove_handle(s_.multi, c.easy);
    curl_easy_cleanup(c.easy);
    c.easy = nullptr;
    c.active = false;
    flush(c);  // what arrived is good, also when the request failed

    if (failed_) return;
    if (c.reachedEnd || (c.end >= 0 && c.offset > c.end)) {
        emit(RangeFinished, c.offsetAtStart, c.end);
        c.retryAt = Clock::time_point::max();  // done
        // end is raised to the last byte received, so the range ends where its data did.
        c.end = std::max(c.end, c.offset - 1);
        c.reachedEnd = true;
        return;
    }
    std::string why = c.rejected ? "the answer does not fit the request"
                      : result != CURLE_OK
                          ? (c.errorBuffer[0] ? std::string(c.errorBuffer) : curl_easy_strerror(result))
                          : "the answer ended early";
    emit(RangeFailed, c.offset, c.end, why);
    // Progress: further than ever before (a retry without ranges starts at 0).
    if (c.offset > c.furthest) {
        c.furthest = c.offset;
        c.failsWithoutProgress = 0;
    } else {
        ++c.failsWithoutProgress;
    }
    // A missing file or a refused request will not change on a retry.
    const bool permanent = status >= 400 && status < 500 && status != 408 && status != 429;
    if (permanent || c.failsWithoutProgress >= kMaxFailsWithoutProgress ||
        c.attempts >= kMaxAttempts) {
        fail(why);
        return;
    }
    // The retry waits 100 ms per failure in a row without progress: at once after progress, 400 ms
    // after four stalls.
    c.retryAt = Clock::now() + milliseconds(100 * c.failsWithoutProgress);
}

// Each turn starts due requests, lets libcurl work, handles ended and silent requests, and the
// loop ends on stop, failure, a slow average or when every range is done. Afterwards every handle
// is freed and pending bytes flushed before the file is closed; TaskEnded is emitted last.
void TransferRun::run() {
    scheme_ = schemeOf(settings_.sourceAddress);
    const std::stop_token stop = s_.stop.get_token();
    Conn& first = conns_.emplace_back();
    first.run = this;
    first.probe = true;
    first.retryAt = Clock::now();

    // A server that sends a byte now and then passes every idle limit; the
    // average over the whole task does not.
    const auto started = Clock::now();
    // Compares bytes times 1000 with limit times ms, so no division is needed. Example: limit 1000
    // bytes per second after 5000 ms fails with fewer than 5000 bytes.
    const auto tooSlow = [&] {
        if (settings_.minAverageBytesPerSecond <= 0) return false;
        const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
        if (ms < std::max(0, settings_.averageGraceMs) || ms <= 0) return false;
        return task_.bytesDone_.load() * 1000 < settings_.minAverageBytesPerSecond * ms;
    };

    // Before the first data a request may use the connect, send and receive timeouts together;
    // after it, only the receive timeout between bytes. With the defaults: 60000 ms, then 20000
    // ms.
    const auto idleLimit = [&](const Conn& c) {
        return milliseconds(c.gotData ? settings_.receiveTimeoutMs
                                      : settings_.connectTimeoutMs + settings_.sendTimeoutMs +
                                            settings_.receiveTimeoutMs);
    };

    while (!failed_) {
        if (stop.stop_requested()) {
            task_.stopped_ = true;
            break;
        }
        const auto now = Clock::now();
        for (Conn& c : conns_) {
            if (c.active || c.reachedEnd) continue;
            if (c.retryAt <= now && !startRequest(c)) fail("a connection could not be started");
        }
        int running = 0;
        curl_multi_perform(s_.multi, &running);
        int queued = 0;
        // Each done message leads back to its Conn through CURLINFO_PRIVATE.
        while (CURLMsg* msg = curl_multi_info_read(s_.multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Conn* c = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
            finishRequest(*c, msg->data.result);
        }
        // A connection that stays silent too long counts as a failed request.
        for (Conn& c : conns_) {
            if (c.active && Clock::now() - c.lastActivity > idleLimit(c)) {
                std::snprintf(c.errorBuffer, sizeof c.errorBuffer, "no data for %d ms",
                              static_cast<int>(idleLimit(c).count()));
                finishRequest(c, CURLE_OPERATION_TIMEDOUT);
            }
        }
        bool anyActive = false;
        bool pending = false;
        for (const Conn& c : conns_) {
            anyActive = anyActive || c.active;
            pending = pending || (!c.active && !c.reachedEnd);
        }
        // No request running and none waiting means every range reached its end.
        if (!anyActive && !pending) break;
        if (!failed_ && tooSlow()) {
            fail("slower on average than " + std::to_string(settings_.minAverageBytesPerSecond) +
                     " bytes per second",
                 TaskFailure::TooSlow);
            break;
        }
        // Waits for socket activity, at most 100 ms while requests run and 20 ms while only
        // retries wait; curl_multi_wakeup from stop ends the wait early.
        curl_multi_poll(s_.multi, nullptr, 0, anyActive ? 100 : 20, nullptr);
    }

    for (Conn& c : conns_) {
        if (c.easy) {
            curl_multi_remove_handle(s_.multi, c.easy);
            curl_easy_cleanup(c.easy);
            c.easy = nullptr;
        }
        flush(c);
    }
    const bool closed = file_.close();
    if (!closed) fail("the local file cannot be written");
    const bool allDone = std::all_of(conns_.begin(), conns_.end(),
                                     [](const Conn& c) { return c.reachedEnd; });
    // Complete needs no failure or stop, every range at its end, a known size and exactly that
    // many bytes counted.
    task_.complete_ = !failed_ && !task_.stopped_ && allDone && task_.size_ >= 0 &&
                      task_.bytesDone_.load() == task_.size_;
    if (task_.complete_) {
        // Every byte is on the file; what the hash has not seen yet is read back.
        if (hasher_.catchUp(task_.localFile_, task_.size_) && hasher_.hashedTo() == task_.size_)
            task_.sha256_ = hasher_.finish();
    }
    emit(TaskEnded, task_.bytesDone_.load());
}

Downloader::Downloader() = default;

// Destroying the downloader stops and joins any task.
Downloader::~Downloader() { stop(); }

// One task at a time: false while the current one runs, and an ended one is joined first. The mode
// needs the download flag without the upload flag, an http(s) or ftp address and a local file
// name.
bool Downloader::addTask(const DownloadTaskSettings& settings) {
    if (current_) {
        {
            std::lock_guard lock(current_->mutex);
            if (!current_->finished) return false;
        }
        stop();  // joins the ended task's thread
    }
    if (!(settings.modeFlags & kModeDownload) || (settings.modeFlags & kModeUpload)) return false;
    if (schemeOf(settings.sourceAddress) == Scheme::None || settings.localFile.empty())
        return false;

    auto shared = std::make_shared<TransferShared>();
    shared->settings = settings;
    shared->multi = curl_multi_init();
    if (!shared->multi) return false;
    // The lambda holds its own shared_ptr, so the shared state lives until both the thread and the
    // downloader let go.
    shared->thread = std::thread([shared] {
        TransferRun(*shared).run();
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->cv.notify_all();
    });
    current_ = std::move(shared);
    return true;
}

// Reads the atomic counter, so it may be called while the task runs; 0 with no task.
std::int64_t Downloader::bytesDone() const {
    return current_ ? current_->task.bytesReceived() : 0;
}

// current_ is emptied first, so the downloader has no task afterwards. Called from the task's own
// event callback, join would wait on the calling thread itself, so the thread is detached and ends
// by itself.
void Downloader::stop() {
    if (!current_) return;
    std::shared_ptr<TransferShared> shared = std::move(current_);
    shared->stop.request_stop();
    curl_multi_wakeup(shared->multi);
    if (shared->thread.get_id() == std::this_thread::get_id()) {
        shared->thread.detach();  // called from the task's own events
        return;
    }
    bool ended = false;
    {
        std::unique_lock lock(shared->mutex);
        // Waits at most stopWaitMs, a negative value counting as 0, for the thread to report
        // finished.
        ended = shared->cv.wait_for(lock, milliseconds(std::max(0, shared->settings.stopWaitMs)),
                                    [&] { return shared->finished; });
    }
    if (!ended) {
        // Past the stop wait no event is delivered any more; one being
        // delivered now is waited for.
        std::lock_guard lock(shared->callbackMutex);
        shared->callbacksOff = true;
    }
    // The thread is joined, never left running: libcurl may be cleaned up
    // only after every thread that uses it has ended. A stopped task ends
    // within one turn of its loop.
    shared->thread.join();
}

}  // namespace collector::up

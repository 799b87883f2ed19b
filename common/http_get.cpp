#include "http_get.h"

#include <curl/curl.h>

#include <memory>

#include "gbk_text.h"
#include "settings.h"
#include "thread_object.h"

namespace collector {

namespace {

constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

// One easy handle and one multi handle per thread, reused from request to
// request. The multi interface lets another thread wake a waiting transfer.
struct ThreadClient {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;

    ThreadClient() {
        headers = curl_slist_append(headers, "Accept: */*");
        headers = curl_slist_append(headers, "Cache-Control: no-cache");
        headers = curl_slist_append(headers, "Pragma: no-cache");
    }
    ~ThreadClient() {
        curl_slist_free_all(headers);
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
    }
};

// Each thread's client; a thread's handles are released when it ends, or
// by releaseThreadClient().
ThreadClient& threadClient() { return platform::threadObject<ThreadClient>(); }

struct Sink {
    std::string* body;
    std::size_t cap;
    bool overCap = false;
    std::string* retryAfter;
};

// Keeps the Retry-After header of the last answer (redirects included).
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) sink->retryAfter->clear();  // a new answer begins
    constexpr std::string_view kName = "retry-after:";
    if (line.size() > kName.size()) {
        bool match = true;
        for (std::size_t k = 0; k < kName.size() && match; ++k) {
            char c = line[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            match = c == kName[k];
        }
        if (match) {
            line.remove_prefix(kName.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n' ||
                                     line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            sink->retryAfter->assign(line.substr(0, 128));
        }
    }
    return n;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body->size() + n > sink->cap) {
        sink->overCap = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

}  // namespace

HttpGlobal::HttpGlobal() { curl_global_init(CURL_GLOBAL_ALL); }

HttpGlobal::~HttpGlobal() {
    // The handles of the thread that ends the program (the UI thread) would
    // otherwise be released after the clean-up, at the thread's own end.
    releaseThreadClient();
    curl_global_cleanup();
}

void releaseThreadClient() { platform::releaseThreadObject<ThreadClient>(); }

HttpResponse httpFetch(const std::string& url, std::stop_token stop) {
    HttpResponse res;
    ThreadClient& c = threadClient();
    if (!c.easy || !c.multi) {
        res.error = "libcurl could not be initialised";
        return res;
    }
    if (stop.stop_requested()) {
        res.error = "stopped";
        res.stopped = true;
        return res;
    }
    const Settings& s = settings();
    Sink sink{&res.body, s.maxBodyBytes, false, &res.retryAfter};

    curl_easy_reset(c.easy);
    curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c.easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers);
    curl_easy_setopt(c.easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L);
    // An HTTP/1.0 request asks for no persistent connection; never reuse one.
    curl_easy_setopt(c.easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c.easy, CURLOPT_CONNECTTIMEOUT_MS, s.connectTimeoutMs);
    curl_easy_setopt(c.easy, CURLOPT_TIMEOUT_MS, s.totalTimeoutMs);
    curl_easy_setopt(c.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.maxBodyBytes));
    curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c.easy, CURLOPT_HEADERFUNCTION, &readHeader);
    curl_easy_setopt(c.easy, CURLOPT_HEADERDATA, &sink);
    // Removing a transfer whose name lookup still runs must not wait for the
    // resolver thread (closing the window would hang until the lookup ends).
    curl_easy_setopt(c.easy, CURLOPT_QUICK_EXIT, 1L);
    // Without COLLECTOR_PROXY, libcurl reads the usual proxy variables itself.
    if (!s.proxy.empty()) curl_easy_setopt(c.easy, CURLOPT_PROXY, s.proxy.c_str());

    curl_multi_add_handle(c.multi, c.easy);
    // A stop request wakes the wait below at once.
    std::stop_callback wake(stop, [multi = c.multi] { curl_multi_wakeup(multi); });

    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(c.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            done = true;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(c.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (stop.stop_requested()) break;
        curl_multi_poll(c.multi, nullptr, 0, 250, nullptr);
        if (stop.stop_requested()) break;
    }
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &res.status);
    curl_multi_remove_handle(c.multi, c.easy);

    if (done && result == CURLE_OK) {
        res.ok = true;
    } else {
        res.curlCode = static_cast<int>(done ? result : CURLE_ABORTED_BY_CALLBACK);
        res.overCap = sink.overCap || result == CURLE_FILESIZE_EXCEEDED;
        if (!done) {
            res.stopped = true;
            res.error = "stopped";
        }
        if (res.error.empty()) {
            res.error = res.overCap
                            ? "body larger than the size cap"
                            : curl_easy_strerror(result);
        }
        res.body.clear();
    }
    return res;
}

std::string httpGet(const std::string& url, std::stop_token stop) {
    return httpFetch(url, std::move(stop)).body;
}

std::string httpGetText(const std::string& url, std::stop_token stop) {
    return gbk::cutAtZero(httpGet(url, std::move(stop)));
}

}  // namespace collector

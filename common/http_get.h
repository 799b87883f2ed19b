#pragma once
// HTTP GET as the marketplace and the update server expect it: HTTP/1.0,
// "Accept: */*", no caching, the MSIE 6 user agent, no status check. A
// request times out, caps its body, and can be aborted from another thread.

#include <stop_token>
#include <string>

#include "common/non_copyable.h"

namespace collector {

// Initialises libcurl once for the program; create one in main() before any
// thread makes a request. Its end cleans libcurl up: by then every other
// thread that used libcurl must have ended (join them first); the handles of
// the thread that destroys it are released here.
class HttpGlobal : NonCopyable {
public:
    HttpGlobal();
    ~HttpGlobal();
};

// Releases the calling thread's libcurl handles now (they are made again on
// its next request).
void releaseThreadClient();

struct HttpResponse {
    bool ok = false;    // a complete body arrived (any status code)
    long status = 0;    // HTTP status, 0 when none arrived
    std::string body;   // empty unless ok
    std::string error;  // why not ok
    int curlCode = 0;   // libcurl's result (CURLcode), 0 when ok
    bool stopped = false;      // ended by a stop request
    bool overCap = false;      // the body was larger than the size cap
    std::string retryAfter;    // the Retry-After header's value, as sent
};

// The request in full. Timeouts and the size cap come from settings().
// A request over the size cap, timed out or stopped is not ok.
HttpResponse httpFetch(const std::string& url, std::stop_token stop = {});

// The body of a GET, or empty text on any failure.
std::string httpGet(const std::string& url, std::stop_token stop = {});

// As httpGet, taken as text up to the first zero byte.
std::string httpGetText(const std::string& url, std::stop_token stop = {});

}  // namespace collector

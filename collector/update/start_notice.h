#pragma once
// The start-page notice: the body of /123.txt on the update server.

#include <stop_token>
#include <string>

namespace collector::update {

// "http://" + update server + "/123.txt": the GBK body up to its first zero
// byte, or empty text when the request fails. The request uses the timeouts
// of the HTTP client, so an unreachable server delays the caller by at most
// those. The shell's showStartNotice paints the window first, then puts this
// text into 版本框.
std::string fetchStartNotice(std::stop_token stop = {});

}  // namespace collector::update

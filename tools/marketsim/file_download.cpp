#include "file_download.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace collector::marketsim {
namespace {

struct ByteRange {
    std::size_t first = 0;
    std::size_t length = 0;
};

enum class RangeAsk { None, Ok, Unsatisfiable };

// One "bytes=" range of a file of `size` bytes. Several ranges, or a header
// that cannot be read, are answered with the whole file (as a server may).
RangeAsk parseRange(const std::string& header, std::size_t size, ByteRange& out) {
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0) return RangeAsk::None;
    const std::string spec = header.substr(prefix.size());
    if (spec.find(',') != std::string::npos) return RangeAsk::None;
    const std::size_t dash = spec.find('-');
    if (dash == std::string::npos) return RangeAsk::None;
    const std::string a = spec.substr(0, dash);
    const std::string b = spec.substr(dash + 1);
    auto number = [](const std::string& s, std::size_t& n) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
        n = static_cast<std::size_t>(std::strtoull(s.c_str(), nullptr, 10));
        return true;
    };
    std::size_t first = 0, last = 0;
    if (a.empty()) {  // the last n bytes
        std::size_t n = 0;
        if (!number(b, n)) return RangeAsk::None;
        if (n == 0) return RangeAsk::Unsatisfiable;
        n = std::min(n, size);
        out = {size - n, n};
        return RangeAsk::Ok;
    }
    if (!number(a, first)) return RangeAsk::None;
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!number(b, last) || last < first) {
        return RangeAsk::None;
    }
    if (first >= size) return RangeAsk::Unsatisfiable;
    last = std::min(last, size - 1);
    out = {first, last - first + 1};
    return RangeAsk::Ok;
}

// What one answer holds: `length` bytes of the file from `first`, of which
// only `sendable` go out before the connection is cut (when less).
struct Stream {
    std::shared_ptr<const UpdateOptions> update;
    std::size_t first = 0;
    std::size_t length = 0;
    std::size_t sendable = 0;
    WaitUntil waitUntil;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // Writes the next slice at `offset` (bytes of this answer sent so far).
    // False ends the answer and closes the connection.
    bool writeFrom(std::size_t offset, httplib::DataSink& sink) const {
        if (offset >= sendable) return false;
        const std::size_t rate = update->bytesPerSecondPerConnection;
        std::size_t slice = 256u << 10;
        if (rate > 0) {
            // Pace the answer: the bytes sent so far may not be ahead of the rate.
            slice = std::clamp<std::size_t>(rate / 50, 1024, 256u << 10);
            const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(double(offset) / double(rate)));
            if (!waitUntil(due)) return false;
        }
        slice = std::min(slice, sendable - offset);
        return sink.write(update->file.data() + first + offset, slice);
    }
};

}  // namespace

void serveFile(const httplib::Request& req, httplib::Response& res,
               std::shared_ptr<const UpdateOptions> update, bool cutMidway, WaitUntil waitUntil) {
    const std::size_t size = update->file.size();
    ByteRange range{0, size};
    bool partial = false;
    if (update->rangeSupport && req.has_header("Range")) {
        switch (parseRange(req.get_header_value("Range"), size, range)) {
            case RangeAsk::Ok: partial = true; break;
            case RangeAsk::Unsatisfiable:
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                res.set_content("", "text/plain");
                return;
            case RangeAsk::None: range = {0, size}; break;
        }
    }
    // The range (or its refusal) is decided here, not by the server library,
    // so that "no range support" and a wrong length can be played.
    const_cast<httplib::Request&>(req).ranges.clear();

    res.status = partial ? 206 : 200;
    res.set_header("Accept-Ranges", update->rangeSupport ? "bytes" : "none");
    if (partial) {
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.first + range.length - 1) + "/" +
                                            std::to_string(size));
    }

    auto stream = std::make_shared<Stream>();
    stream->update = std::move(update);
    stream->first = range.first;
    stream->length = range.length;
    stream->sendable = cutMidway ? range.length / 2 : range.length;
    stream->waitUntil = std::move(waitUntil);
    const char* type = "application/octet-stream";

    if (stream->update->contentLength) {
        std::size_t announced = range.length;
        if (stream->update->wrongLength) announced += std::max<std::size_t>(range.length / 4, 4096);
        res.set_content_provider(announced, type,
                                 [stream](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return stream->writeFrom(offset, sink);
                                 });
    } else {
        res.set_chunked_content_provider(type, [stream](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= stream->sendable) {
                if (stream->sendable < stream->length) return false;  // cut midway: no closing chunk
                sink.done();
                return true;
            }
            return stream->writeFrom(offset, sink);
        });
    }
}

}  // namespace collector::marketsim

#pragma once
// The settings and the events of one download task of the file-transfer
// facility (downloader.h). Plain C++: no Qt.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace collector::up {

inline constexpr std::uint32_t kModeDownload = 4096;
inline constexpr std::uint32_t kModeUpload = 8192;

// Event types (first value of an event).
enum TransferEventType : int {
    SizeKnown = 3,          // value1: the file size; text: the local file path
    TaskEnded = 4,          // value1: the bytes received; once, after every connection ended
    RangeStarted = 5,       // a request on a connection; value1: first byte, value2: last
                            // byte (-1 while the size is unknown)
    RangeFinished = 6,      // value1: first byte, value2: last byte
    RangeFailed = 7,        // value1: the next byte the range still needs; text: why
    FileExists = 18,        // text: the existing path; answer 0 = pick another name,
                            // 1 = drop the download, 2 = use `newName`
};

class DownloadTask;

struct TransferEvent {
    int type = 0;
    DownloadTask* task = nullptr;
    std::int64_t value1 = 0;
    std::int64_t value2 = 0;
    std::string text;
    std::string newName;  // set by a FileExists handler that answers 2
};

// Receives the task's events on the task's own thread; the answer matters
// only for FileExists.
using TransferCallback = std::function<int(TransferEvent&)>;

// The settings of one task, in the facility's order of members.
struct DownloadTaskSettings {
    std::uint32_t modeFlags = 1;          // 1: kModeDownload marks a download
    std::string sourceAddress;            // 2: http, https or ftp URL
    std::string localFile;                // 3: full path of the file to write
    std::string userName = "anonymous";   // 4: ftp login
    std::string password = "anonymous@localhost";  // 5: ftp password
    int connections = 1;                  // 6: ranges fetched at the same time (at most 5)
    std::int64_t speedLimit = 0;          // 7: bytes per second over all connections, 0 = none
    int connectTimeoutMs = 20000;         // 8
    int sendTimeoutMs = 20000;            // 9: the request is sent and its answer started within it
    int receiveTimeoutMs = 20000;         // 10: the longest pause between received bytes
    int stopWaitMs = 1000;                // 11: how long a stopping task may take to end
    int receiveBlockBytes = 20480;        // 12: bytes asked for per read
    int sendBlockBytes = 1024;            // 13: bytes per send (uploads)
    int reserved14 = 0;                   // 14
    TransferCallback eventCallback;       // 15
    std::string reserved16;               // 16
    int ftpTransferType = 1;              // 17: 1 binary, 2 text, 3 by the file's extension
    std::string binaryExtensions = ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm";  // 18
    std::string reserved19;               // 19
    std::string reserved20;               // 20

    // Limits beyond the facility's twenty members (0 = none).
    std::int64_t maxBytes = 0;            // a larger file is refused before a byte is written
    std::int64_t minAverageBytesPerSecond = 0;  // slower on average, after averageGraceMs, fails
    int averageGraceMs = 0;
};

// Why a task failed, where it matters to the caller.
enum class TaskFailure {
    None,
    TooLarge,  // the size is over maxBytes
    TooSlow,   // the average speed fell under minAverageBytesPerSecond
    Other,
};

// What a task knows about itself. Read it in the task's events, or after
// TaskEnded.
class DownloadTask {
public:
    const std::string& localFile() const { return localFile_; }  // the name actually written
    std::int64_t size() const { return size_; }                  // -1 until known
    std::int64_t bytesReceived() const { return bytesDone_.load(); }
    bool complete() const { return complete_; }  // every byte of the announced size is on disk
    bool stopped() const { return stopped_; }    // ended by a stop request
    int connectionsUsed() const { return connectionsUsed_; }
    bool rangesSupported() const { return rangesSupported_; }
    const std::string& error() const { return error_; }
    TaskFailure failure() const { return failure_; }
    // SHA-256 (lower-case hex) of the file, taken while it was written;
    // empty unless complete().
    const std::string& sha256() const { return sha256_; }

private:
    friend class TransferRun;
    std::string localFile_;
    std::int64_t size_ = -1;
    std::atomic<std::int64_t> bytesDone_{0};
    bool complete_ = false;
    bool stopped_ = false;
    int connectionsUsed_ = 0;
    bool rangesSupported_ = false;
    std::string error_;
    TaskFailure failure_ = TaskFailure::None;
    std::string sha256_;
};

}  // namespace collector::up

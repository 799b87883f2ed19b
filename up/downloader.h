#pragma once
// The file-transfer facility of up: one download task at a time, fetched in
// byte ranges over up to five connections on libcurl's multi interface, on a
// thread of the task's own. Plain C++: no Qt.

#include <cstdint>
#include <memory>

#include "common/non_copyable.h"
#include "up/download_task.h"

namespace collector::up {

struct TransferShared;

class Downloader : NonCopyable {
public:
    Downloader();
    // Stops a running task (see stop()).
    ~Downloader();

    // Starts a task on its own thread and returns at once. False when a task
    // is still running, for an upload, or when the source address is empty or
    // not http, https or ftp.
    bool addTask(const DownloadTaskSettings& settings);

    // Bytes of the current task's file received so far; 0 without a task.
    std::int64_t bytesDone() const;

    // Tells a running task to stop and waits up to its stop wait for it to
    // end; past that, no further event is delivered. The task's thread is
    // joined before stop() returns (it ends within one turn of its loop once
    // told), so no thread of the downloader outlives it. The downloader is
    // then empty. TaskEnded of a stopped task reports stopped() == true.
    void stop();

private:
    std::shared_ptr<TransferShared> current_;
};

}  // namespace collector::up

#pragma once
// Helpers of the updater tests: file contents, an event recorder for
// download tasks, and a signed update served by the simulator.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/marketsim/marketsim.h"
#include "up/download_task.h"

namespace collector::testing {

std::string readBytes(const std::filesystem::path& p);
void writeBytes(const std::filesystem::path& p, const std::string& bytes);

// Waits until `file` holds a whole line (a started program writes one) and
// returns its contents.
std::string waitForLine(const std::filesystem::path& file);

// `size` bytes that differ from position to position (a seeded generator).
std::string patternBytes(std::size_t size, std::uint32_t seed = 7);

// An Ed25519 key pair (base64) and signatures over texts.
struct SigningKey {
    std::string publicKey;  // base64 of 32 bytes
    std::string secretKey;  // raw 64 bytes
    SigningKey();
    std::string signatureLine(const std::string& bytes) const;  // base64 + "\n"
    // The signed manifest (the .sig file) of `bytes` published as `version`.
    std::string manifestFor(const std::string& bytes, const std::string& version) const;
};

// Records the events of one download task.
class EventRecorder {
public:
    struct Event {
        int type;
        std::int64_t value1;
        std::int64_t value2;
        std::string text;
        std::thread::id thread;
    };

    // Answer to FileExists, and the name for answer 2.
    int fileExistsAnswer = 0;
    std::string newName;

    up::TransferCallback callback();
    // Waits until TaskEnded has arrived.
    void waitEnded();
    std::vector<Event> events();
    int count(int type);
    const up::DownloadTask* task() const { return task_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    const up::DownloadTask* task_ = nullptr;
};

// The simulator's address of the download.
std::string downloadAddress(const marketsim::Simulator& sim, const marketsim::UpdateOptions& u);

}  // namespace collector::testing

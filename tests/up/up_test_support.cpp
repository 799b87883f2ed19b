/*
 * Implements the updater tests' helpers: reading and writing whole files, polling for a line that
 * a started program writes, reproducible pseudo-random bytes, and an Ed25519 key built on
 * libsodium that makes signatures and signed manifests. It also provides a recorder of
 * download-task events. The recorder notes the calling thread of each event, guards its list with
 * one mutex, and wakes waitEnded through a condition variable.
 */
#include "up_test_support.h"

#include <sodium.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "update/update_manifest.h"

namespace collector::testing {

std::string readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
    // trunc drops any longer earlier content; the temporary stream is flushed and closed at the
    // end of the statement.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string waitForLine(const std::filesystem::path& file) {
    // Polls every 20 ms with no time limit, so a file that never gets its trailing line end keeps
    // the caller waiting.
    for (;;) {
        const std::string s = readBytes(file);
        if (!s.empty() && s.back() == '\n') return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string patternBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    // Keeps the low byte of each 32-bit output. The same seed and size give the same bytes on
    // every run.
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

SigningKey::SigningKey() {
    // libsodium must be initialised before keys are made; a negative result means it could not be.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // The encoded length includes the terminating zero, so b64 can be assigned as a C string.
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    publicKey = b64;
    // The secret key is kept raw, the form that crypto_sign_detached and signManifest take.
    secretKey.assign(reinterpret_cast<const char*>(sk), sizeof sk);
}

// Signs the whole text with a detached Ed25519 signature and returns it in standard, padded base64
// followed by a line end.
std::string SigningKey::signatureLine(const std::string& bytes) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), reinterpret_cast<const unsigned char*>(secretKey.data()));
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    return std::string(b64) + "\n";
}

std::string SigningKey::manifestFor(const std::string& bytes, const std::string& version) const {
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The digest is written as lowercase hex for the manifest's sha256 field.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    manifest::Manifest m;
    m.version = version;
    m.size = static_cast<std::int64_t>(bytes.size());
    m.sha256 = hex;
    return manifest::signManifest(m, reinterpret_cast<const unsigned char*>(secretKey.data()));
}

up::TransferCallback EventRecorder::callback() {
    return [this](up::TransferEvent& e) {
        std::lock_guard lock(m_);
        // e.task is stored on every event, so task() returns the task of the latest one.
        events_.push_back({e.type, e.value1, e.value2, e.text, std::this_thread::get_id()});
        task_ = e.task;
        cv_.notify_all();
        // Only FileExists gets a real answer: the preset answer is returned and newName is handed
        // back through the event. All other events get 0.
        if (e.type == up::FileExists) {
            e.newName = newName;
            return fileExistsAnswer;
        }
        return 0;
    };
}

void EventRecorder::waitEnded() {
    std::unique_lock lock(m_);
    // Scans the whole list on every wake, so a TaskEnded recorded before the call ends the wait at
    // once.
    cv_.wait(lock, [&] {
        for (const auto& e : events_)
            if (e.type == up::TaskEnded) return true;
        return false;
    });
}

std::vector<EventRecorder::Event> EventRecorder::events() {
    std::lock_guard lock(m_);
    // Returns a copy taken under the lock.
    return events_;
}

int EventRecorder::count(int type) {
    std::lock_guard lock(m_);
    int n = 0;
    // Each matching event adds 1 to the count.
    for (const auto& e : events_) n += e.type == type;
    return n;
}

std::string downloadAddress(const marketsim::Simulator& sim, const marketsim::UpdateOptions& u) {
    // The loopback address with the simulator's port, followed by the download path.
    return "http://127.0.0.1:" + std::to_string(sim.port()) + u.downloadPath;
}

}  // namespace collector::testing

#pragma once
// Runs a blocking call (a connection to a server, opening a store) on a
// thread of its own while the window keeps painting; user input waits until
// it returns, so nothing else starts meanwhile.

#include <QEventLoop>
#include <QMetaObject>
#include <optional>
#include <thread>
#include <utility>

namespace collector {

template <class Work>
auto runOffUiThread(Work&& work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    QEventLoop loop;
    std::thread worker([&] {
        result.emplace(work());
        // Queued: quits the loop even when it has not started yet.
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    return std::move(*result);
}

}  // namespace collector

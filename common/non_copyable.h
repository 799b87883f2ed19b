#pragma once
// A base for classes whose objects own what cannot be shared (a thread, a
// connection, a handle, a file): they are neither copied nor assigned.

namespace collector {

class NonCopyable {
public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;

protected:
    NonCopyable() = default;
    ~NonCopyable() = default;
};

}  // namespace collector

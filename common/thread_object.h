#pragma once
// One object of type T per thread, created on first use and destroyed when
// its thread ends. Used instead of a thread_local object with a destructor:
// MinGW's emulated TLS (the Windows build) frees such an object's storage
// before its destructor runs, which then works on freed memory.

#include <pthread.h>

namespace collector::platform {

template <typename T>
T& threadObject() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, [](void* object) { delete static_cast<T*>(object); });
        return k;
    }();
    auto* object = static_cast<T*>(pthread_getspecific(key));
    if (!object) {
        object = new T();
        pthread_setspecific(key, object);
    }
    return *object;
}

}  // namespace collector::platform

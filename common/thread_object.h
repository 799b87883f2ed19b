#pragma once
// One object of type T per thread, created on first use and destroyed when
// its thread ends. Used instead of a thread_local object with a destructor:
// MinGW's emulated TLS (the Windows build) frees such an object's storage
// before its destructor runs, which then works on freed memory.

#include <pthread.h>

namespace collector::platform {

template <typename T>
pthread_key_t threadObjectKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, [](void* object) { delete static_cast<T*>(object); });
        return k;
    }();
    return key;
}

template <typename T>
T& threadObject() {
    auto* object = static_cast<T*>(pthread_getspecific(threadObjectKey<T>()));
    if (!object) {
        object = new T();
        pthread_setspecific(threadObjectKey<T>(), object);
    }
    return *object;
}

// Destroys this thread's object now (a later threadObject() makes a new one).
template <typename T>
void releaseThreadObject() {
    delete static_cast<T*>(pthread_getspecific(threadObjectKey<T>()));
    pthread_setspecific(threadObjectKey<T>(), nullptr);
}

}  // namespace collector::platform

// Hand-overs between threads that pass through GStreamer's or Qt's own locks, made visible to ThreadSanitizer:
// calls queued to a QObject's thread, and the start and end of a pipeline's streaming threads.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VEMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMORA_TSAN 1
#endif
#endif

#if defined(VEMORA_TSAN)
// Part of the interface the ThreadSanitizer runtime exports.
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace preview {

// Marks for ThreadSanitizer, and compiles to nothing elsewhere: what this thread did so far happens before what
// a thread does after HandOverAcquire on the same `channel`. For orderings a lock TSan cannot see makes real.
inline void HandOverRelease(const void* channel) {
#if defined(VEMORA_TSAN)
    __tsan_release(const_cast<void*>(channel));
#else
    (void)channel;
#endif
}
inline void HandOverAcquire(const void* channel) {
#if defined(VEMORA_TSAN)
    __tsan_acquire(const_cast<void*>(channel));
#else
    (void)channel;
#endif
}

// Queues `call` to run on `receiver`'s thread (dropped with the receiver if it goes first). Qt's event queue
// hands the call over under a lock ThreadSanitizer cannot see, Qt being uninstrumented: under it the posting
// thread releases what it did so far and the call acquires it before it runs, as the queue's lock does for
// real; the writes that build Qt's call object inside the post are not recorded, since only Qt reads that
// object before the call runs.
template <class Call>
void QueueCall(QObject* receiver, Call&& call) {
#if defined(VEMORA_TSAN)
    HandOverRelease(receiver);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    QMetaObject::invokeMethod(
        receiver,
        [receiver, call = std::forward<Call>(call)]() mutable {
            HandOverAcquire(receiver);
            call();
        },
        Qt::QueuedConnection);
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#else
    QMetaObject::invokeMethod(receiver, std::forward<Call>(call), Qt::QueuedConnection);
#endif
}

}  // namespace preview

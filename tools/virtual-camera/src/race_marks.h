// Hand-overs of the virtual camera's objects between threads, made visible to ThreadSanitizer.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VEMORA_VCAM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMORA_VCAM_TSAN 1
#endif
#endif

#if defined(VEMORA_VCAM_TSAN)
extern "C" {  // part of the interface the ThreadSanitizer runtime exports
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace vcam {

// GStreamer hands an element to its other threads (streaming tasks, the bin's state-continuation pool) under
// GLib locks ThreadSanitizer cannot see. The element marks itself published once built, and each entry point
// marks its arrival, so that the construction is seen to come first. Nothing but under ThreadSanitizer.
inline void Published(void* object) {
#if defined(VEMORA_VCAM_TSAN)
    __tsan_release(object);
#else
    (void)object;
#endif
}
inline void Arrived(void* object) {
#if defined(VEMORA_VCAM_TSAN)
    __tsan_acquire(object);
#else
    (void)object;
#endif
}

}  // namespace vcam

// The user-space V4L2 driver's poll: vb2's answers for our files, the C library's poll for the others.
#include <algorithm>
#include <optional>
#include <vector>

#include "device_state.h"
#include "real.h"

namespace fakev4l2 {

namespace {

// vb2's poll of one file (vb2_poll and vb2_core_poll, through v4l2_poll): an event pending -> POLLPRI; for a
// reader only (POLLIN asked), a buffer done -> readable, not streaming -> POLLERR; the device gone -> error,
// hang-up and POLLPRI. As the kernel's poll, only the events asked for (and POLLERR, POLLHUP) are answered.
// `wake` is lowered to the next frame time when the answer may change then.
short Revents(State& s, OpenFile& file, short events, Clock::time_point now, Clock::time_point& wake) {
    Advance(s, file.inst, now);
    const Instance& in = *file.inst;
    const short asked = static_cast<short>(events | POLLERR | POLLHUP);
    if (in.gone) return static_cast<short>((POLLERR | POLLHUP | POLLPRI) & asked);
    const short pri = !file.events.empty() ? static_cast<short>(POLLPRI & asked) : 0;
    if (!(events & (POLLIN | POLLRDNORM))) return pri;  // vb2 looks at its queue only for a reader
    const bool streaming = file.meta ? in.meta.streaming : in.streaming;
    const bool done = file.meta ? !in.meta.done.empty() : !in.done.empty();
    if (!streaming) return static_cast<short>(POLLERR | pri);
    if (done) return static_cast<short>((events & (POLLIN | POLLRDNORM)) | pri);
    if (!pri && in.streaming && !in.queued.empty() && !in.Stalled()) wake = std::min(wake, in.nextFrame);
    return pri;
}

}  // namespace

int Poll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    State& s = S();
    std::optional<Clock::time_point> deadline;
    if (timeout)
        deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
    std::vector<struct pollfd> copy(fds, fds + n);
    std::vector<bool> ours(n, false);
    for (nfds_t i = 0; i < n; ++i) ours[i] = OwnsFd(fds[i].fd);
    while (true) {
        // What our files would answer now (vb2's poll: a buffer done -> readable; not streaming -> error;
        // device gone -> error and hang-up).
        int ready = 0;
        Clock::time_point wake = Clock::now() + kPollSlice;
        {
            std::lock_guard lock(s.mu);
            const auto now = Clock::now();
            for (nfds_t i = 0; i < n; ++i) {
                if (!ours[i]) continue;
                fds[i].revents = 0;
                auto file = FileOf(s, fds[i].fd);
                if (!file) {
                    fds[i].revents = POLLNVAL;
                } else {
                    fds[i].revents = Revents(s, *file, fds[i].events, now, wake);
                }
                if (fds[i].revents) ++ready;
            }
        }
        auto remaining = std::chrono::nanoseconds(0);
        if (!ready) {
            const auto now = Clock::now();
            Clock::time_point until = wake;
            if (deadline) until = std::min(until, *deadline);
            remaining = std::max(std::chrono::nanoseconds(0),
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(until - now));
        }
        // The others (and our eventfds, which wake us when a device goes away), for as long as we may wait.
        for (nfds_t i = 0; i < n; ++i) {
            copy[i] = fds[i];
            copy[i].revents = 0;
            if (ours[i]) copy[i].events = POLLIN;
            if (ours[i] && ready) copy[i].fd = -1;  // answered already
        }
        const struct timespec ts = {static_cast<time_t>(remaining.count() / 1000000000),
                                    static_cast<long>(remaining.count() % 1000000000)};
        const int r = real::ppoll(copy.data(), n, &ts, mask);
        if (r < 0) return -1;
        int others = 0;
        for (nfds_t i = 0; i < n; ++i)
            if (!ours[i]) {
                fds[i].revents = copy[i].revents;
                if (fds[i].revents) ++others;
            }
        if (ready || others) {
            if (!ready && others) {
                // Ours may have become ready meanwhile: answer them too.
                std::lock_guard lock(s.mu);
                for (nfds_t i = 0; i < n; ++i)
                    if (ours[i]) {
                        auto file = FileOf(s, fds[i].fd);
                        Clock::time_point ignored = Clock::now();
                        if (file) fds[i].revents = Revents(s, *file, fds[i].events, Clock::now(), ignored);
                        if (fds[i].revents) ++ready;
                    }
            }
            return ready + others;
        }
        if (deadline && Clock::now() >= *deadline) {
            for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
            return 0;
        }
    }
}

}  // namespace fakev4l2

// The user-space V4L2 driver's log of the requests that changed a device, and its trace of every ioctl.
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>

#include "device_state.h"
#include "real.h"

namespace fakev4l2 {

// One line per request that changes the device, appended whole (O_APPEND), so that several processes can
// share the file and tests can read what the device was asked.
void Log(const State& s, const std::string& node, const char* fmt, ...) {
    // With neither a log file nor the trace wanted, the call ends before any formatting, so a
    // quiet device pays almost nothing for it.
    if (s.logPath.empty() && !s.trace) return;
    // vsnprintf cuts a longer message to 511 characters and the terminator, so the buffer cannot
    // overflow.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Node, text and newline are joined first, so that each sink gets the line in a single write
    // and lines of other processes cannot fall inside it.
    std::string line = node + " " + text + "\n";
    // 11 is the length of the "fake-v4l2: " prefix, which line.size() leaves out; the two must
    // change together.
    if (s.trace) (void)!real::write(2, ("fake-v4l2: " + line).data(), line.size() + 11);
    if (s.logPath.empty()) return;
    // Opened and closed for each line, so no descriptor of the log stays open in the program
    // between calls.
    const int fd = real::open(s.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A log that cannot be opened loses the line; the caller is not told.
    if (fd < 0) return;
    (void)!real::write(fd, line.data(), line.size());
    real::close(fd);
}

// Gives the request's macro name as a string literal, which the caller must not free, or null for
// a request outside the list.
const char* IoctlName(unsigned long r) {
    switch (r) {
// The # operator takes its argument unexpanded, so the text is the name VIDIOC_..., while the case
// label expands to the number.
#define N(x) \
    case x:  \
        return #x;
        N(VIDIOC_QUERYCAP)
        N(VIDIOC_ENUM_FMT)
        N(VIDIOC_G_FMT)
        N(VIDIOC_S_FMT) N(VIDIOC_TRY_FMT) N(VIDIOC_REQBUFS) N(VIDIOC_QUERYBUF) N(VIDIOC_QBUF) N(VIDIOC_DQBUF)
            N(VIDIOC_STREAMON) N(VIDIOC_STREAMOFF) N(VIDIOC_G_PARM) N(VIDIOC_S_PARM) N(VIDIOC_ENUM_FRAMESIZES)
                N(VIDIOC_ENUM_FRAMEINTERVALS) N(VIDIOC_QUERYCTRL) N(VIDIOC_QUERY_EXT_CTRL) N(VIDIOC_QUERYMENU)
                    N(VIDIOC_G_CTRL) N(VIDIOC_S_CTRL) N(VIDIOC_G_EXT_CTRLS) N(VIDIOC_S_EXT_CTRLS)
                        N(VIDIOC_TRY_EXT_CTRLS) N(VIDIOC_ENUMINPUT) N(VIDIOC_G_INPUT) N(VIDIOC_S_INPUT) N(VIDIOC_G_STD)
                            N(VIDIOC_S_STD) N(VIDIOC_ENUMSTD) N(VIDIOC_QUERYSTD) N(VIDIOC_CROPCAP) N(VIDIOC_G_CROP)
                                N(VIDIOC_S_CROP) N(VIDIOC_G_SELECTION) N(VIDIOC_S_SELECTION) N(VIDIOC_CREATE_BUFS)
                                    N(VIDIOC_PREPARE_BUF) N(VIDIOC_EXPBUF) N(VIDIOC_SUBSCRIBE_EVENT)
                                        N(VIDIOC_UNSUBSCRIBE_EVENT) N(VIDIOC_DQEVENT) N(VIDIOC_G_PRIORITY)
                                            N(VIDIOC_S_PRIORITY) N(VIDIOC_ENUMAUDIO) N(VIDIOC_G_AUDIO) N(VIDIOC_G_TUNER)
                                                N(VIDIOC_G_FREQUENCY) N(VIDIOC_ENUMOUTPUT) N(VIDIOC_G_OUTPUT)
                                                    N(VIDIOC_G_DV_TIMINGS) N(VIDIOC_QUERY_DV_TIMINGS) N(VIDIOC_G_EDID)
                                                        N(VIDIOC_LOG_STATUS)
#undef N
                                                            default : return nullptr;
    }
}

}  // namespace fakev4l2

// The user-space V4L2 driver: device instances, open files, the ioctls a UVC camera answers, mmap buffers
// filled at the frame rate, unplug and replug.
#include "driver.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "config.h"
#include "controls.h"
#include "picture.h"
#include "real.h"

namespace fakev4l2 {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: what the buffers' timestamps count in

constexpr uint32_t kMaxBuffers = 32;     // as the UVC driver allows
constexpr int kVideoMajor = 81;
constexpr int kBufferShift = 26;         // mmap offset of buffer i: i << 26 (room for 64 MB each)
// Poll does not wait on the condition variable, so this cap is how it notices a buffer queued or a
// control event posted by another thread: at the latest 100 ms after it happened. DQBUF uses the
// same cap on its waits.
constexpr auto kPollSlice = std::chrono::milliseconds(100);  // longest sleep before looking again
constexpr auto kWatchPeriod = std::chrono::milliseconds(50);

// A buffer goes round User, Queued, Done and back to User: QBUF takes it from the application,
// Advance fills it, DQBUF hands it back. StopStreaming sends it straight to User from wherever it
// is. The struct has no destructor and copies freely; FreeBuffers is what unmaps data and closes
// memfd, so a copy does not own anything.
struct Buffer {
    enum class State { User, Queued, Done };
    int memfd = -1;
    uint8_t* data = nullptr;  // our own mapping of memfd
    size_t length = 0;
    State state = State::User;
    uint32_t bytesused = 0, sequence = 0;
    timeval timestamp{};
    bool mapped = false;  // the application has mapped it at least once
};

struct OpenFile;

// One plug-in of a described device. A replug makes a new instance; open files of the old one stay dead.
struct Instance {
    Device described;  // the device as its description line gives it
    // Set once by Unplug and not cleared again. Code that lets go of the lock, or that calls
    // Advance, has to look at it again before going on, because the device can disappear during
    // either.
    bool gone = false;
    Pixel pixel = Pixel::YUYV;
    uint32_t width = 0, height = 0;
    Interval interval;
    ControlValues controls;
    // A plain pointer into an OpenFile kept alive by the files map. ForgetFd calls Release before
    // the last reference goes, which is what keeps it from dangling. Buffers exist only while
    // there is an owner, since both requests that make them go through Acquire first.
    OpenFile* owner = nullptr;  // the file holding the streaming privileges (UVC's rule)
    std::vector<Buffer> buffers;
    bool streaming = false;
    // Both hold indices into buffers. An index is in queued exactly while its buffer's state is
    // Queued and in done while it is Done, so the lists and the states have to be changed
    // together.
    std::deque<uint32_t> queued, done;
    // When the next frame is due. It moves on by whole intervals from the value STREAMON set, not
    // from the time of the call, so a late caller does not make the frame rate drift.
    Clock::time_point nextFrame;
    uint64_t frames = 0;     // frames captured since STREAMON (delivered or dropped): sequence and counter
    uint64_t delivered = 0;  // frames delivered into buffers since plug-in (for unplug-after)
    // Made by the first frame that needs it and dropped whenever format, size, brightness or
    // contrast change, so that the next Advance builds it anew from the current values.
    std::unique_ptr<Picture> picture;
};

// The state behind one open() of a node, shared by its dups as the kernel shares a file
// description. The files map holds one entry per fd, all pointing here, and fdRefs counts those
// entries; the device-side cleanup in ForgetFd waits until it reaches zero.
struct OpenFile {
    std::shared_ptr<Instance> inst;
    int eventfd = -1;  // the fd the application holds (and its dups); readable once the device is gone
    int fdRefs = 0;
    int lockFd = -1;   // while it owns the stream with a lock folder set: the node's lock file, locked
    std::map<uint32_t, uint32_t> controlEvents;  // control id -> V4L2_EVENT_SUB_FL_* of its subscription
    std::deque<v4l2_event> events;               // pending, oldest first
    uint32_t eventSequence = 0;
};

// All state, behind one lock. Leaked on purpose: the C library may still call in (close, poll) from other
// threads and static destructors while the process ends.
struct State {
    std::mutex mu;
    std::condition_variable cv;  // a frame time passed, a buffer was queued, the device went away
    bool loaded = false;
    // The raw text last applied. WatchLoop and Sync compare against it, so rereading an unchanged
    // file does not touch the devices, not even one that has unplugged itself in the meantime.
    std::string descriptionText;
    bool fromFile = false;
    std::vector<Device> devices;                                // as described
    std::map<std::string, std::shared_ptr<Instance>> plugged;   // node -> the instance plugged in now
    std::unordered_map<int, std::shared_ptr<OpenFile>> files;   // fd -> open file
    // Called from Plug and Unplug with mu held. The mutex is not recursive, so the listener must
    // not call back into the functions here that lock it, such as PluggedNodes or Open.
    std::function<void(const char*, const NodeInfo&)> hotplug;
    std::string logPath;
    std::string lockDir;  // VEMORA_FAKE_V4L2_LOCKS: the busy rule across processes
    bool trace = false;
    bool watching = false;
};

State& S() {
    static State* s = new State;  // never destroyed, see State
    return *s;
}

// Which fds are ours, readable without the lock (every read(), close() and poll() of the process asks).
constexpr int kFdBits = 1 << 16;
std::array<std::atomic<uint64_t>, kFdBits / 64> g_fdBits{};
std::atomic<int> g_fdCount{0};

// One bit per fd, 64 to a word: fd 200 is bit 8 of word 3, since 200 = 3 * 64 + 8. The atomic
// or/and leaves the other 63 bits alone, so readers in OwnsFd need no lock.
void MarkFd(int fd, bool ours) {
    if (fd < 0 || fd >= kFdBits) return;
    const uint64_t bit = uint64_t{1} << (fd % 64);
    if (ours)
        g_fdBits[fd / 64].fetch_or(bit, std::memory_order_release);
    else
        g_fdBits[fd / 64].fetch_and(~bit, std::memory_order_release);
}

// --- logging -------------------------------------------------------------------------------------------

// One line per request that changes the device, appended whole (O_APPEND), so that several processes can
// share the file and tests can read what the device was asked.
void Log(const State& s, const std::string& node, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The caller holds the lock. The formatted part is cut at 511 characters. The log file is opened
// and closed for each line, so a path changed by Sync takes effect with the next line, and a
// failure to open it is ignored rather than passed to the application.
void Log(const State& s, const std::string& node, const char* fmt, ...) {
    if (s.logPath.empty() && !s.trace) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string line = node + " " + text + "\n";
    // The 11 is the length of the "fake-v4l2: " prefix, which the line itself does not count. The
    // temporary string lives until the end of the full expression, so its data pointer is valid
    // during the write.
    if (s.trace) (void)!real::write(2, ("fake-v4l2: " + line).data(), line.size() + 11);
    if (s.logPath.empty()) return;
    const int fd = real::open(s.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!real::write(fd, line.data(), line.size());
    real::close(fd);
}

// For the trace only. The table also names requests that DoIoctl does not handle, so a trace shows
// by name what an application tried even where the answer is ENOTTY. Null means the caller has to
// print the number instead.
const char* IoctlName(unsigned long r) {
    switch (r) {
#define N(x) \
    case x:  \
        return #x;
        N(VIDIOC_QUERYCAP) N(VIDIOC_ENUM_FMT) N(VIDIOC_G_FMT) N(VIDIOC_S_FMT) N(VIDIOC_TRY_FMT)
        N(VIDIOC_REQBUFS) N(VIDIOC_QUERYBUF) N(VIDIOC_QBUF) N(VIDIOC_DQBUF) N(VIDIOC_STREAMON)
        N(VIDIOC_STREAMOFF) N(VIDIOC_G_PARM) N(VIDIOC_S_PARM) N(VIDIOC_ENUM_FRAMESIZES)
        N(VIDIOC_ENUM_FRAMEINTERVALS) N(VIDIOC_QUERYCTRL) N(VIDIOC_QUERY_EXT_CTRL) N(VIDIOC_QUERYMENU)
        N(VIDIOC_G_CTRL) N(VIDIOC_S_CTRL) N(VIDIOC_G_EXT_CTRLS) N(VIDIOC_S_EXT_CTRLS) N(VIDIOC_TRY_EXT_CTRLS)
        N(VIDIOC_ENUMINPUT) N(VIDIOC_G_INPUT) N(VIDIOC_S_INPUT) N(VIDIOC_G_STD) N(VIDIOC_S_STD)
        N(VIDIOC_ENUMSTD) N(VIDIOC_QUERYSTD) N(VIDIOC_CROPCAP) N(VIDIOC_G_CROP) N(VIDIOC_S_CROP)
        N(VIDIOC_G_SELECTION) N(VIDIOC_S_SELECTION) N(VIDIOC_CREATE_BUFS) N(VIDIOC_PREPARE_BUF)
        N(VIDIOC_EXPBUF) N(VIDIOC_SUBSCRIBE_EVENT) N(VIDIOC_UNSUBSCRIBE_EVENT) N(VIDIOC_DQEVENT)
        N(VIDIOC_G_PRIORITY) N(VIDIOC_S_PRIORITY) N(VIDIOC_ENUMAUDIO) N(VIDIOC_G_AUDIO) N(VIDIOC_G_TUNER)
        N(VIDIOC_G_FREQUENCY) N(VIDIOC_ENUMOUTPUT) N(VIDIOC_G_OUTPUT) N(VIDIOC_G_DV_TIMINGS)
        N(VIDIOC_QUERY_DV_TIMINGS) N(VIDIOC_G_EDID) N(VIDIOC_LOG_STATUS)
#undef N
        default:
            return nullptr;
    }
}

// --- description and instances ---------------------------------------------------------------------------

std::shared_ptr<Instance> NewInstance(const Device& d) {
    // Starts with the first format, its first size and that size's first interval, so a described
    // device must have at least one of each. Controls, counters and buffers start fresh too: a
    // replugged camera remembers nothing of its former settings.
    auto inst = std::make_shared<Instance>();
    inst->described = d;
    const Format& f = d.formats.front();
    inst->pixel = f.pixel;
    inst->width = f.sizes.front().width;
    inst->height = f.sizes.front().height;
    inst->interval = f.sizes.front().intervals.front();
    return inst;
}

// Builds the listing entry and the udev-style properties from the description alone, so it works
// equally for a device that is just leaving. Index 0 becomes port 1, and with minor 2 the path
// ends in 1-1/1-1:1.0/video4linux/video2.
NodeInfo Info(const Device& d) {
    NodeInfo n;
    n.node = d.node;
    n.minor = d.minor;
    n.name = "video" + std::to_string(d.minor);
    n.card = d.card;
    const std::string port = std::to_string(d.index + 1);
    n.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port + "/1-" + port + ":1.0/video4linux/" + n.name;
    char vendor[8], product[8];
    // Four lower-case hex digits with leading zeros, the form udev uses: 0x12 becomes 0012.
    std::snprintf(vendor, sizeof vendor, "%04x", d.vendorId);
    std::snprintf(product, sizeof product, "%04x", d.productId);
    // DEVPATH is the sysfs path without its mount point, hence the four characters of "/sys" cut
    // off the front.
    n.properties = {
        {"DEVPATH", n.syspath.substr(4)},
        {"DEVNAME", d.node},
        {"MAJOR", std::to_string(kVideoMajor)},
        {"MINOR", std::to_string(d.minor)},
        {"SUBSYSTEM", "video4linux"},
        {"ID_V4L_VERSION", "2"},
        {"ID_V4L_PRODUCT", d.card},
        {"ID_V4L_CAPABILITIES", ":capture:"},
        {"ID_BUS", "usb"},
        {"ID_VENDOR_ID", vendor},
        {"ID_MODEL_ID", product},
        {"ID_MODEL", d.card},
        {"ID_PATH", "pci-0000:00:14.0-usb-0:" + port + ":1.0"},
        {"ID_SERIAL", std::string(vendor) + "_" + product},
        {"USEC_INITIALIZED", "1000000"},
    };
    return n;
}

// Marks the instance pulled out: its open files fail from now on, pollers wake, the node leaves the listing.
void Unplug(State& s, std::shared_ptr<Instance> inst) {  // by value: erasing it from `plugged` must not end it
    // An instance can be asked to leave twice, by its frame limit and by a changed description.
    // The second call must not log or announce the removal again.
    if (inst->gone) return;
    inst->gone = true;
    inst->streaming = false;
    // The next device at the node starts free in every process; the buffers go when the owner closes.
    if (inst->owner && inst->owner->lockFd >= 0) {
        real::close(inst->owner->lockFd);
        inst->owner->lockFd = -1;
    }
    // Raises the eventfd's counter so that a ppoll sleeping on it in Poll returns and finds the
    // device gone. A file with dups is met once per fd; the counter then just grows, which leaves
    // it as readable as before. DQBUF waiters are woken by the condition variable below instead.
    for (auto& [fd, file] : s.files)
        if (file->inst == inst) {
            const uint64_t one = 1;
            (void)!real::write(file->eventfd, &one, sizeof one);
        }
    // The node may already belong to a newer instance, so the entry is removed only if it still
    // points at this one.
    auto it = s.plugged.find(inst->described.node);
    if (it != s.plugged.end() && it->second == inst) s.plugged.erase(it);
    s.cv.notify_all();
    Log(s, inst->described.node, "unplug");
    if (s.hotplug) s.hotplug("remove", Info(inst->described));
}

// Replaces whatever the map held for the node. Files opened on an earlier instance keep their own
// reference to it and do not move over to the new one.
void Plug(State& s, const Device& d) {
    auto inst = NewInstance(d);
    s.plugged[d.node] = inst;
    Log(s, d.node, "plug card=\"%s\"", d.card.c_str());
    if (s.hotplug) s.hotplug("add", Info(d));
}

// Brings the plugged devices in line with a new description, with the lock held. On the first load
// the old list is empty, so each device not marked unplugged is simply added. Parse errors are
// printed, and whatever devices the parser returned are still used.
void ApplyDescription(State& s, const std::string& text) {
    Description desc = ParseDescription(text);
    for (const std::string& e : desc.errors) std::fprintf(stderr, "fake-v4l2: description %s\n", e.c_str());
    // Devices are compared by position: gone or now unplugged -> removed; new or no longer unplugged -> added;
    // changed in anything else -> removed and added again (another camera in the same port).
    const size_t n = std::max(desc.devices.size(), s.devices.size());
    for (size_t i = 0; i < n; ++i) {
        const Device* was = i < s.devices.size() ? &s.devices[i] : nullptr;
        const Device* now = i < desc.devices.size() ? &desc.devices[i] : nullptr;
        const bool wasIn = was && !was->unplugged, nowIn = now && !now->unplugged;
        // Only a device that was in and stays in can count as unchanged. If both are out, the
        // comparison is skipped and neither branch below does anything.
        bool same = wasIn && nowIn;
        if (same) {
            Device a = *was, b = *now;
            a.unplugged = b.unplugged = false;
            same = a == b;
        }
        if (same) continue;
        if (wasIn) {
            auto it = s.plugged.find(was->node);
            // The node can be missing from the map although the old description had it plugged in:
            // a device that reached its unplug-after limit has already left by itself.
            if (it != s.plugged.end()) Unplug(s, it->second);
        }
        if (nowIn) Plug(s, *now);
    }
    // This must come last, because the pointers in `was` point into the old list during the loop.
    s.devices = std::move(desc.devices);
}

void WatchLoop();

// Reads the description and the settings once, under the lock.
void Load(State& s) {
    if (s.loaded) return;
    // Set before the work is done, so a description that cannot be read is reported once and not
    // tried again by each later call. WatchLoop and Sync are what pick up later changes.
    s.loaded = true;
    // The log path and the trace flag are read before the description is applied, so that the
    // first plug lines are already recorded.
    if (const char* log = std::getenv(kLogVariable)) s.logPath = log;
    if (const char* locks = std::getenv(kLocksVariable)) s.lockDir = locks;
    if (const char* t = std::getenv(kTraceVariable)) s.trace = *t && std::strcmp(t, "0") != 0;
    std::string text;
    bool fromFile = false;
    if (!ReadDescriptionText(text, fromFile))
        std::fprintf(stderr, "fake-v4l2: cannot read %s\n", std::getenv(kConfigVariable));
    s.fromFile = fromFile;
    s.descriptionText = text;
    ApplyDescription(s, text);
    // Only a description that came from a file can change, so only then is a thread worth
    // starting; the flag keeps it to one thread. The new thread sleeps first and takes the lock
    // later, so starting it with the lock held does not block anything.
    if (s.fromFile && !s.watching) {
        s.watching = true;
        // Lives as long as the process (the state it looks at does too); it only sleeps between reads.
        std::thread(WatchLoop).detach();
    }
}

void WatchLoop() {
    State& s = S();
    const char* path = std::getenv(kConfigVariable);
    if (!path) return;
    const std::string file = path;
    while (true) {
        std::this_thread::sleep_for(kWatchPeriod);
        std::string text;
        bool fromFile = false;
        // The file is read before the lock is taken, so slow file access does not hold up the
        // application's ioctls.
        if (!ReadDescriptionText(text, fromFile) || !fromFile) continue;  // unreadable for a moment: no change
        std::lock_guard lock(s.mu);
        if (text == s.descriptionText) continue;
        s.descriptionText = text;
        ApplyDescription(s, text);
    }
}

// --- streaming -------------------------------------------------------------------------------------------

timeval ToTimeval(Clock::time_point t) {
    // Splits microseconds into the two fields: 12.345678 s becomes 12 and 345678. The steady clock
    // has the same origin as CLOCK_MONOTONIC on Linux, which is what the buffer flags promise.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The interval is a fraction of a second: 1/30 gives 33333333 ns. The product is taken in 64 bits
// before the division, since in 32 bits even num = 5 would overflow. A zero denominator is treated
// as 1.
Clock::duration IntervalDuration(const Interval& iv) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
        static_cast<int64_t>(iv.num) * 1000000000LL / std::max<uint32_t>(iv.den, 1)));
}

// Captures the frames whose time has come into queued buffers (a frame with no buffer queued is dropped, as
// a camera's is). Runs in the caller's thread: the copy is the driver's DMA.
void Advance(State& s, const std::shared_ptr<Instance>& inst, Clock::time_point now) {
    Instance& in = *inst;
    if (!in.streaming || in.gone) return;
    const Clock::duration period = IntervalDuration(in.interval);
    while (now >= in.nextFrame && in.streaming) {
        if (in.queued.empty()) {
            // Nothing to fill: skip every frame time already past at once.
            const auto missed = (now - in.nextFrame) / period + 1;
            in.frames += static_cast<uint64_t>(missed);
            in.nextFrame += missed * period;
            break;
        }
        const uint32_t index = in.queued.front();
        in.queued.pop_front();
        Buffer& b = in.buffers[index];
        // Created late because a control or format change may have dropped it since the last
        // frame. Only brightness and contrast are passed in, which is why SetControls resets the
        // picture for just those two.
        if (!in.picture) in.picture = std::make_unique<Picture>(in.described, in.pixel, in.width, in.height,
                                                                 in.controls.Get(V4L2_CID_BRIGHTNESS),
                                                                 in.controls.Get(V4L2_CID_CONTRAST));
        const size_t used = in.picture->Fill(b.data, b.length, in.frames);
        b.bytesused = static_cast<uint32_t>(used);
        b.sequence = static_cast<uint32_t>(in.frames);
        // The time the frame was due, not the time of this call: frames caught up together still
        // get timestamps one interval apart.
        b.timestamp = ToTimeval(in.nextFrame);
        b.state = Buffer::State::Done;
        in.done.push_back(index);
        ++in.frames;
        ++in.delivered;
        in.nextFrame += period;
        // A negative limit means the device stays. With a limit of 3 it leaves as soon as the
        // third frame since plug-in is filled, however many times the stream was restarted. DQBUF
        // then answers ENODEV before it looks at the done list.
        if (in.described.unplugAfter >= 0 && in.delivered >= static_cast<uint64_t>(in.described.unplugAfter)) {
            Unplug(s, inst);
            return;
        }
    }
}

// Ends the driver's side only. Mappings the application made through Mmap keep their memory until
// it unmaps them, because the kernel holds the memfd's pages as long as they are mapped; this is
// what the orphaned-buffers capability in REQBUFS announces. The index lists are cleared too, as
// they would point past the empty vector.
void FreeBuffers(Instance& in) {
    for (Buffer& b : in.buffers) {
        if (b.data) munmap(b.data, b.length);
        if (b.memfd >= 0) real::close(b.memfd);
    }
    in.buffers.clear();
    in.queued.clear();
    in.done.clear();
}

// Hands all buffers back to the application, filled or not, and forgets frames it has not fetched.
// The buffers themselves stay allocated, so the application can queue them again and restart.
void StopStreaming(Instance& in) {
    in.streaming = false;
    in.queued.clear();
    in.done.clear();
    for (Buffer& b : in.buffers) b.state = Buffer::State::User;
}

// Appends up to count buffers and returns 0 or ENOMEM. It stops quietly at kMaxBuffers, so the
// caller has to take the number really added from buffers.size(). On failure the buffers already
// added stay in the list; REQBUFS then frees them. Appending may move the vector, so references to
// buffers do not survive a call.
int AddBuffers(Instance& in, uint32_t count, size_t length) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, the unit in which memory is mapped: with 4096-byte pages, 115200
    // bytes become 29 pages, 118784 bytes. Mmap accepts any length up to this rounded one.
    length = (length + page - 1) / page * page;
    for (uint32_t i = 0; i < count && in.buffers.size() < kMaxBuffers; ++i) {
        Buffer b;
        b.memfd = memfd_create("fake-v4l2-buffer", MFD_CLOEXEC);
        if (b.memfd < 0) return ENOMEM;
        if (ftruncate(b.memfd, static_cast<off_t>(length)) != 0) {
            real::close(b.memfd);
            return ENOMEM;
        }
        // A shared mapping, so that what Advance writes here appears in the application's own
        // mapping of the same memfd without a copy.
        void* p = real::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
        if (p == MAP_FAILED) {
            real::close(b.memfd);
            return ENOMEM;
        }
        b.data = static_cast<uint8_t*>(p);
        b.length = length;
        in.buffers.push_back(b);
    }
    return 0;
}

// Writes the whole answer of QUERYBUF, QBUF and DQBUF into the application's struct. The index is
// taken by value because callers pass vb's own index field, which the memset below wipes; the type
// is saved for the same reason.
void FillBuffer(const Instance& in, uint32_t index, v4l2_buffer& vb) {
    const Buffer& b = in.buffers[index];
    const uint32_t type = vb.type;
    std::memset(&vb, 0, sizeof vb);
    vb.index = index;
    vb.type = type;
    vb.memory = V4L2_MEMORY_MMAP;
    // The application passes this back as the mmap offset and Mmap shifts it down again: buffer 3
    // gives 201326592. The highest index, 31, gives 2080374784, which still fits the 32-bit field,
    // so raising kMaxBuffers beyond 64 would need a smaller shift.
    vb.m.offset = index << kBufferShift;
    vb.length = static_cast<uint32_t>(b.length);
    vb.field = V4L2_FIELD_NONE;
    vb.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (b.mapped) vb.flags |= V4L2_BUF_FLAG_MAPPED;
    if (b.state == Buffer::State::Queued) vb.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == Buffer::State::Done) vb.flags |= V4L2_BUF_FLAG_DONE;
    vb.bytesused = b.bytesused;
    vb.sequence = b.sequence;
    vb.timestamp = b.timestamp;
}

// --- formats ---------------------------------------------------------------------------------------------

const Format* FindFormat(const Device& d, uint32_t fourcc) {
    for (const Format& f : d.formats)
        if (FourCc(f.pixel) == fourcc) return &f;
    return nullptr;
}

const FrameSize* FindSize(const Format& f, uint32_t w, uint32_t h) {
    for (const FrameSize& s : f.sizes)
        if (s.Contains(w, h)) return &s;
    return nullptr;
}

// UVC's choice for a requested size: the closest offered size (the least area not shared by both).
void ClosestSize(const Format& f, uint32_t& w, uint32_t& h) {
    uint64_t best = UINT64_MAX;
    uint32_t bw = w, bh = h;
    for (const FrameSize& s : f.sizes) {
        uint32_t cw = s.width, ch = s.height;
        if (s.Stepwise()) {
            // Clamps to the range, then rounds to the nearest step counted from lo: 1000 with lo
            // 160 and step 16 gives k = 53 and 1008. If the range is not a whole number of steps,
            // rounding can pass hi, and the result goes one step back: range 160 to 170, step 16,
            // value 170 gives 176 and then 160.
            auto snap = [](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
                v = std::clamp(v, lo, hi);
                uint32_t k = (v - lo + step / 2) / step;
                uint32_t r = lo + k * step;
                return r > hi ? r - step : r;
            };
            cw = snap(w, s.width, s.maxWidth, s.stepWidth);
            ch = snap(h, s.height, s.maxHeight, s.stepHeight);
        }
        const uint64_t common = static_cast<uint64_t>(std::min(cw, w)) * std::min(ch, h);
        // Both areas minus twice the shared one. The shared rectangle is no larger than either, so
        // the unsigned result cannot go below zero, and 64 bits keep the products from overflowing
        // for ordinary frame sizes.
        const uint64_t d = static_cast<uint64_t>(cw) * ch + static_cast<uint64_t>(w) * h - 2 * common;
        if (d < best) {
            best = d;
            bw = cw;
            bh = ch;
        }
    }
    w = bw;
    h = bh;
}

// The offered interval nearest to `want` at a size.
Interval NearestInterval(const FrameSize& s, Interval want) {
    // Compares lengths in seconds, not frame rates. If 1/30 is wanted and 1/25 and 1/15 are
    // offered, the distances are about 0.007 and 0.033 and 1/25 wins. With equal distances the
    // first offered stays.
    const double target = static_cast<double>(want.num) / std::max<uint32_t>(want.den, 1);
    Interval best = s.intervals.front();
    double bestD = 1e300;
    for (const Interval& iv : s.intervals) {
        const double d = std::abs(static_cast<double>(iv.num) / iv.den - target);
        if (d < bestD) {
            bestD = d;
            best = iv;
        }
    }
    return best;
}

void FillPixFormat(const Instance& in, Pixel p, uint32_t w, uint32_t h, v4l2_format& f) {
    // Clears the whole union, including the size the application asked for. Callers therefore read
    // the request before this call and take the adjusted size from the struct after it.
    std::memset(&f.fmt, 0, sizeof f.fmt);
    v4l2_pix_format& pix = f.fmt.pix;
    pix.width = w;
    pix.height = h;
    pix.pixelformat = FourCc(p);
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = BytesPerLine(p, w);
    pix.sizeimage = SizeImage(p, w, h);
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
    pix.quantization = V4L2_QUANTIZATION_DEFAULT;
    pix.xfer_func = V4L2_XFER_FUNC_SRGB;
    (void)in;
}

// TRY_FMT's answer: an unknown format becomes the first, the size the closest offered.
void TryFormat(const Instance& in, v4l2_format& f, const Format*& fmt) {
    fmt = FindFormat(in.described, f.fmt.pix.pixelformat);
    if (!fmt) fmt = &in.described.formats.front();
    uint32_t w = f.fmt.pix.width, h = f.fmt.pix.height;
    ClosestSize(*fmt, w, h);
    FillPixFormat(in, fmt->pixel, w, h, f);
}

// --- controls --------------------------------------------------------------------------------------------

void ControlsChanged(Instance& in) { in.picture.reset(); }  // re-rendered before the next frame

constexpr size_t kMaxPendingEvents = 32;  // per open file; the oldest are dropped beyond it

// The number is given out before anything is dropped, so an application that reads too slowly sees
// a jump in the sequence where the oldest events were lost.
void QueueEvent(OpenFile& f, v4l2_event ev) {
    ev.sequence = f.eventSequence++;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    ev.timestamp = now;
    if (f.events.size() >= kMaxPendingEvents) f.events.pop_front();
    f.events.push_back(ev);
}

v4l2_event ControlEvent(const Instance& in, const ControlDef& d, uint32_t changes) {
    v4l2_event ev{};
    ev.type = V4L2_EVENT_CTRL;
    ev.id = d.id;
    ev.u.ctrl.changes = changes;
    ev.u.ctrl.type = d.type;
    // A button has no state to report, so its value is given as 0 and the stored controls are not
    // asked.
    ev.u.ctrl.value = d.type == V4L2_CTRL_TYPE_BUTTON ? 0 : in.controls.Get(d.id);
    ev.u.ctrl.flags = in.controls.Flags(d);
    ev.u.ctrl.minimum = d.minimum;
    ev.u.ctrl.maximum = d.maximum;
    ev.u.ctrl.step = d.step;
    ev.u.ctrl.default_value = d.defaultValue;
    return ev;
}

// Tells every open file of the device that subscribed to `d` what changed; the file that made a value change
// hears of it only with V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK, as the control framework does.
void NotifyControl(State& s, const Instance& in, const ControlDef& d, uint32_t changes, const OpenFile* setter) {
    std::vector<OpenFile*> seen;
    for (auto& [fd, file] : s.files) {
        OpenFile* f = file.get();
        if (f->inst.get() != &in || std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
        seen.push_back(f);
        auto sub = f->controlEvents.find(d.id);
        if (sub == f->controlEvents.end()) continue;
        // The exception covers pure value changes only. Flag changes are passed with a null
        // setter, so the file that switched an auto control does hear that its dependent controls
        // became active or inactive.
        if (f == setter && changes == V4L2_EVENT_CTRL_CH_VALUE && !(sub->second & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK))
            continue;
        QueueEvent(*f, ControlEvent(in, d, changes));
    }
}

// Validates and applies a list of control writes (all or none), as S_EXT_CTRLS does; `tryOnly` checks only.
int SetControls(State& s, Instance& in, v4l2_ext_control* c, uint32_t count, bool tryOnly, uint32_t& errorIdx,
                bool single, const OpenFile* setter) {
    // First pass: access (unknown, read-only, inactive under an auto master) reports the failing index.
    for (uint32_t i = 0; i < count; ++i) {
        const ControlDef* d = FindControl(c[i].id);
        errorIdx = i;
        if (!d) return EINVAL;
        if (d->flags & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
        if (d->master) {
            // The auto master may be switched by the same request, so its value in the list counts
            // before the stored one, and the last mention wins as it would when the list is
            // applied in order. A request that sets exposure to manual and gives an exposure time
            // is therefore accepted whichever comes first.
            int32_t masterValue = in.controls.Get(d->master);
            for (uint32_t k = count; k-- > 0;)
                if (c[k].id == d->master) {
                    masterValue = c[k].value;
                    break;
                }
            if (masterValue != d->masterManual) return EACCES;
        }
    }
    // Second pass: values; a refused value fails the whole request before anything is written.
    std::vector<int32_t> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        const ControlDef* d = FindControl(c[i].id);
        values[i] = c[i].value;
        if (int e = ValidateValue(*d, values[i])) {
            // An index equal to count tells the application that nothing was written. If the
            // second of three values is bad, TRY_EXT_CTRLS reports 1 and S_EXT_CTRLS reports 3.
            errorIdx = (tryOnly || single) ? i : count;
            return e;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        c[i].value = values[i];
        if (tryOnly) continue;
        const ControlDef* d = FindControl(c[i].id);
        if (d->type == V4L2_CTRL_TYPE_BUTTON) {
            Log(s, in.described.node, "S_CTRL 0x%08x press", d->id);
            continue;
        }
        // Their state is noted before the master is written, because it can only be compared with
        // the state afterwards. Only dependents whose state really flipped lead to an event.
        std::vector<std::pair<const ControlDef*, bool>> slaves;  // the controls this one is the auto master of
        for (const ControlDef& other : Controls())
            if (other.master == d->id) slaves.emplace_back(&other, in.controls.Inactive(other));
        const bool changed = in.controls.Get(d->id) != values[i];
        in.controls.Set(d->id, values[i]);
        Log(s, in.described.node, "S_CTRL 0x%08x %d", d->id, values[i]);
        if (changed) NotifyControl(s, in, *d, V4L2_EVENT_CTRL_CH_VALUE, setter);
        for (const auto& [slave, wasInactive] : slaves)
            if (in.controls.Inactive(*slave) != wasInactive) NotifyControl(s, in, *slave, V4L2_EVENT_CTRL_CH_FLAGS, nullptr);
        if (d->id == V4L2_CID_BRIGHTNESS || d->id == V4L2_CID_CONTRAST) ControlsChanged(in);
    }
    errorIdx = count;
    return 0;
}

// The first pass checks all ids before the second writes any value, so on an error the
// application's list is untouched and error_idx names the entry refused.
int GetControls(Instance& in, v4l2_ext_controls& cs) {
    for (uint32_t i = 0; i < cs.count; ++i) {
        const ControlDef* d = FindControl(cs.controls[i].id);
        cs.error_idx = i;
        if (!d) return EINVAL;
        if (d->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
    }
    for (uint32_t i = 0; i < cs.count; ++i) {
        const ControlDef* d = FindControl(cs.controls[i].id);
        cs.controls[i].value =
            cs.which == V4L2_CTRL_WHICH_DEF_VAL ? d->defaultValue : in.controls.Get(cs.controls[i].id);
    }
    cs.error_idx = cs.count;
    return 0;
}

// Whether every control of the list belongs to the class given (0: any), as the ext-control ioctls require.
bool ClassMatches(const v4l2_ext_controls& cs) {
    if (cs.which == V4L2_CTRL_WHICH_CUR_VAL || cs.which == V4L2_CTRL_WHICH_DEF_VAL) return true;
    // The class is in the upper bits of a control id: brightness, 0x00980900, belongs to the user
    // class 0x00980000. An empty list matches any class.
    for (uint32_t i = 0; i < cs.count; ++i)
        if (V4L2_CTRL_ID2WHICH(cs.controls[i].id) != cs.which) return false;
    return true;
}

// --- the ioctls ------------------------------------------------------------------------------------------

bool HasPrivileges(const Instance& in, const OpenFile& f) { return in.owner == &f; }

// Takes the stream for `f` unless another file holds it: in this process (the instance's owner), in another
// process (the node's lock file in the lock folder, when one is set), or, for a device described `busy`,
// always someone else.
bool Acquire(const State& s, Instance& in, OpenFile& f) {
    if (in.owner == &f) return true;
    if (in.owner || in.described.busy) return false;
    if (!s.lockDir.empty()) {
        const std::string path = s.lockDir + "/video" + std::to_string(in.described.minor) + ".lock";
        const int fd = real::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        // flock does not wait here: a lock held elsewhere means busy at once. The kernel drops it
        // when the holding process ends, so a crashed process does not leave the camera blocked.
        // The file itself stays in the folder and only the lock on it counts.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            real::close(fd);
            return false;
        }
        f.lockFd = fd;
    }
    in.owner = &f;
    return true;
}

// Does nothing without an owner. After an unplug lockFd is already -1, so the descriptor is not
// closed a second time. Callers free the buffers first, which keeps the rule that buffers have an
// owner.
void Release(Instance& in) {
    if (!in.owner) return;
    if (in.owner->lockFd >= 0) real::close(in.owner->lockFd);  // closing drops the lock
    in.owner->lockFd = -1;
    in.owner = nullptr;
}

// Handles one request with the lock held and returns 0 or an errno value, which Ioctl turns into
// the C convention. Only DQBUF gives the lock up while it waits, which is why it is passed in.
int DoIoctl(State& s, std::unique_lock<std::mutex>& lock, OpenFile& file, unsigned long request, void* arg) {
    // A reference of its own: the instance must outlive this call even if it is unplugged and
    // dropped from the map during it.
    const std::shared_ptr<Instance> inst = file.inst;
    Instance& in = *inst;
    if (in.gone) return ENODEV;  // the node is unregistered: every ioctl fails
    if (!arg) return EFAULT;
    const Device& d = in.described;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& c = *static_cast<v4l2_capability*>(arg);
            std::memset(&c, 0, sizeof c);
            // The struct was zeroed and one byte less than the field is copied, so a name that is
            // too long is cut and still ends in a zero byte.
            std::strncpy(reinterpret_cast<char*>(c.driver), d.driver.c_str(), sizeof c.driver - 1);
            std::strncpy(reinterpret_cast<char*>(c.card), d.card.c_str(), sizeof c.card - 1);
            std::strncpy(reinterpret_cast<char*>(c.bus_info), d.busInfo.c_str(), sizeof c.bus_info - 1);
            // Encodes 6.1.0 the way KERNEL_VERSION does, one byte each for the lower two parts:
            // 0x060100.
            c.version = (6u << 16) | (1u << 8);
            c.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
            c.capabilities = c.device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto& f = *static_cast<v4l2_fmtdesc*>(arg);
            if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f.index >= d.formats.size()) return EINVAL;
            const Pixel p = d.formats[f.index].pixel;
            // Saved because the memset clears the application's inputs, which the answer has to
            // repeat. Applications count the index up until EINVAL tells them the list has ended.
            const uint32_t index = f.index, type = f.type;
            std::memset(&f, 0, sizeof f);
            f.index = index;
            f.type = type;
            f.pixelformat = FourCc(p);
            f.flags = p == Pixel::MJPG ? V4L2_FMT_FLAG_COMPRESSED : 0;
            const char* desc = p == Pixel::YUYV ? "YUYV 4:2:2" : p == Pixel::NV12 ? "Y/UV 4:2:0" : "Motion-JPEG";
            std::strncpy(reinterpret_cast<char*>(f.description), desc, sizeof f.description - 1);
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto& e = *static_cast<v4l2_frmsizeenum*>(arg);
            const Format* f = FindFormat(d, e.pixel_format);
            if (!f || e.index >= f->sizes.size()) return EINVAL;
            const FrameSize& fs = f->sizes[e.index];
            std::memset(e.reserved, 0, sizeof e.reserved);
            if (fs.Stepwise()) {
                e.type = V4L2_FRMSIZE_TYPE_STEPWISE;
                e.stepwise = {fs.width, fs.maxWidth, fs.stepWidth, fs.height, fs.maxHeight, fs.stepHeight};
            } else {
                e.type = V4L2_FRMSIZE_TYPE_DISCRETE;
                e.discrete = {fs.width, fs.height};
            }
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto& e = *static_cast<v4l2_frmivalenum*>(arg);
            const Format* f = FindFormat(d, e.pixel_format);
            const FrameSize* fs = f ? FindSize(*f, e.width, e.height) : nullptr;
            if (!fs || e.index >= fs->intervals.size()) return EINVAL;
            std::memset(e.reserved, 0, sizeof e.reserved);
            e.type = V4L2_FRMIVAL_TYPE_DISCRETE;
            e.discrete = {fs->intervals[e.index].num, fs->intervals[e.index].den};
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto& f = *static_cast<v4l2_format*>(arg);
            if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            FillPixFormat(in, in.pixel, in.width, in.height, f);
            return 0;
        }
        case VIDIOC_TRY_FMT:
        case VIDIOC_S_FMT: {
            auto& f = *static_cast<v4l2_format*>(arg);
            if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            const Format* fmt = nullptr;
            TryFormat(in, f, fmt);
            if (request == VIDIOC_TRY_FMT) return 0;
            // Buffers are sized for the current format, so it cannot change while there are any.
            // The application has to free them with REQBUFS 0 first.
            if (!Acquire(s, in, file) || !in.buffers.empty()) {
                Log(s, d.node, "S_FMT EBUSY");
                return EBUSY;
            }
            in.pixel = fmt->pixel;
            in.width = f.fmt.pix.width;
            in.height = f.fmt.pix.height;
            // A new size may not offer the old interval, so the nearest one it does offer is
            // taken. The lookup is dereferenced unchecked and relies on TryFormat having put an
            // offered size into the struct.
            in.interval = NearestInterval(*FindSize(*fmt, in.width, in.height), in.interval);
            in.picture.reset();
            Log(s, d.node, "S_FMT %s %ux%u", std::string(PixelName(in.pixel)).c_str(), in.width, in.height);
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto& p = *static_cast<v4l2_streamparm*>(arg);
            if (p.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (request == VIDIOC_S_PARM) {
                if (!Acquire(s, in, file) || in.streaming) {
                    Log(s, d.node, "S_PARM EBUSY");
                    return EBUSY;
                }
                // Read here because the memset further down clears the union that G_PARM and
                // S_PARM both fill with the interval now in force. The application learns from the
                // answer which interval it really got.
                Interval want{p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator};
                if (want.num == 0 || want.den == 0) want = in.interval;  // UVC keeps the current one
                const FrameSize* s2 = FindSize(*FindFormat(d, FourCc(in.pixel)), in.width, in.height);
                in.interval = NearestInterval(*s2, want);
                Log(s, d.node, "S_PARM %u/%u", in.interval.num, in.interval.den);
            }
            std::memset(&p.parm, 0, sizeof p.parm);
            p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p.parm.capture.timeperframe = {in.interval.num, in.interval.den};
            return 0;
        }
        case VIDIOC_ENUMINPUT: {
            auto& i = *static_cast<v4l2_input*>(arg);
            if (i.index != 0) return EINVAL;
            std::memset(&i, 0, sizeof i);
            std::strncpy(reinterpret_cast<char*>(i.name), "Camera 1", sizeof i.name - 1);
            i.type = V4L2_INPUT_TYPE_CAMERA;
            return 0;
        }
        case VIDIOC_G_INPUT:
            *static_cast<int*>(arg) = 0;
            return 0;
        case VIDIOC_S_INPUT:
            // Ownership is settled before the number is looked at, so a file that does not get the
            // stream receives EBUSY even for an input that does not exist.
            if (!Acquire(s, in, file)) return EBUSY;
            return *static_cast<int*>(arg) == 0 ? 0 : EINVAL;
        case VIDIOC_CROPCAP: {
            auto& c = *static_cast<v4l2_cropcap*>(arg);
            if (c.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            c.bounds = c.defrect = {0, 0, in.width, in.height};
            c.pixelaspect = {1, 1};
            return 0;
        }
        case VIDIOC_G_SELECTION: {
            auto& sel = *static_cast<v4l2_selection*>(arg);
            if (sel.type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
                (sel.target != V4L2_SEL_TGT_CROP_DEFAULT && sel.target != V4L2_SEL_TGT_CROP_BOUNDS))
                return EINVAL;
            sel.r = {0, 0, in.width, in.height};
            return 0;
        }
        case VIDIOC_G_CROP:
            return EINVAL;  // CROP itself is not a target the driver has
        case VIDIOC_REQBUFS: {
            auto& r = *static_cast<v4l2_requestbuffers*>(arg);
            if (r.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r.memory != V4L2_MEMORY_MMAP) return EINVAL;
            if (!Acquire(s, in, file)) {
                Log(s, d.node, "REQBUFS EBUSY");
                return EBUSY;
            }
            // Applies to count 0 as well: a running stream must be stopped with STREAMOFF before
            // its buffers can go.
            if (in.streaming) return EBUSY;
            std::memset(r.reserved, 0, sizeof r.reserved);
            r.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
            r.flags = 0;
            // A new request replaces the old set instead of adding to it, so indices start again
            // at 0. CREATE_BUFS is the one that appends.
            FreeBuffers(in);
            in.picture.reset();
            if (r.count == 0) {
                Release(in);  // the privileges go with the buffers
                Log(s, d.node, "REQBUFS 0");
                return 0;
            }
            if (int e = AddBuffers(in, std::min(r.count, kMaxBuffers), SizeImage(in.pixel, in.width, in.height))) {
                FreeBuffers(in);
                return e;
            }
            // Tells the application how many it got, which can be fewer than it asked for: a
            // request for 100 is answered with 32.
            r.count = static_cast<uint32_t>(in.buffers.size());
            Log(s, d.node, "REQBUFS %u", r.count);
            return 0;
        }
        case VIDIOC_CREATE_BUFS: {
            auto& c = *static_cast<v4l2_create_buffers*>(arg);
            if (c.memory != V4L2_MEMORY_MMAP || c.format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (!Acquire(s, in, file)) return EBUSY;
            c.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
            c.index = static_cast<uint32_t>(in.buffers.size());
            const size_t need = SizeImage(in.pixel, in.width, in.height);
            // A caller may ask for larger buffers but not for ones too small for a frame of the
            // current format. Existing buffers keep their own length, so lengths within one device
            // can differ.
            const size_t size = std::max<size_t>(c.format.fmt.pix.sizeimage, need);
            if (c.count == 0) return 0;
            const size_t before = in.buffers.size();
            if (int e = AddBuffers(in, c.count, size)) return e;
            c.count = static_cast<uint32_t>(in.buffers.size() - before);
            Log(s, d.node, "CREATE_BUFS %u", c.count);
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto& b = *static_cast<v4l2_buffer*>(arg);
            // Checks but does not take the stream, unlike REQBUFS: without ownership there are no
            // buffers of the caller's to ask about.
            if (!HasPrivileges(in, file)) return EBUSY;
            if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= in.buffers.size()) return EINVAL;
            if (request == VIDIOC_QBUF) {
                if (b.memory != V4L2_MEMORY_MMAP) return EINVAL;
                Buffer& buf = in.buffers[b.index];
                // Refuses a buffer that is already queued or filled but not yet fetched. Without
                // this an index could be in the lists twice.
                if (buf.state != Buffer::State::User) return EINVAL;
                buf.state = Buffer::State::Queued;
                buf.bytesused = 0;
                in.queued.push_back(b.index);
                // A DQBUF in another thread may be waiting with nothing queued; now there is a
                // frame time to wait for.
                s.cv.notify_all();
            }
            FillBuffer(in, b.index, b);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto& b = *static_cast<v4l2_buffer*>(arg);
            if (!HasPrivileges(in, file)) return EBUSY;
            if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != V4L2_MEMORY_MMAP) return EINVAL;
            // Read from the eventfd at each call, so a later fcntl by the application that
            // switches O_NONBLOCK takes effect.
            const int fl = fcntl(file.eventfd, F_GETFL);
            const bool nonblocking = fl >= 0 && (fl & O_NONBLOCK);
            // Waiting releases the lock, and meanwhile another thread may stop the stream or the
            // device may be unplugged. Each round therefore starts from scratch: capture what is
            // due, then check gone, then streaming, and only then the done list.
            while (true) {
                Advance(s, inst, Clock::now());
                if (in.gone) return ENODEV;
                if (!in.streaming) return EINVAL;
                if (!in.done.empty()) break;
                if (nonblocking) return EAGAIN;
                if (in.queued.empty()) {
                    s.cv.wait_for(lock, kPollSlice);  // waits for a QBUF from another thread
                } else {
                    // Sleeps until the next frame is due, but no longer than one slice. Nobody
                    // signals a frame's arrival; this thread produces it itself in the next
                    // Advance.
                    s.cv.wait_until(lock, std::min(in.nextFrame, Clock::now() + kPollSlice));
                }
            }
            const uint32_t index = in.done.front();
            in.done.pop_front();
            in.buffers[index].state = Buffer::State::User;
            FillBuffer(in, index, b);
            return 0;
        }
        case VIDIOC_STREAMON: {
            const int type = *static_cast<int*>(arg);
            if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (!HasPrivileges(in, file)) return EBUSY;
            if (in.buffers.empty()) return EINVAL;
            // A second STREAMON changes nothing; in particular the frame count and the schedule
            // are not reset.
            if (in.streaming) return 0;
            in.streaming = true;
            // Sequence numbers start at 0 with each stream, while `delivered` goes on counting for
            // unplug-after. Buffers queued before this call stay queued and take the first frames.
            in.frames = 0;
            const auto period = IntervalDuration(in.interval);
            // The first frame comes after one interval or the described start-up delay, whichever
            // is longer: at 1/30 with a delay of 200 ms, after 200 ms.
            in.nextFrame = Clock::now() + std::max<Clock::duration>(period, std::chrono::milliseconds(d.firstFrameDelayMs));
            Log(s, d.node, "STREAMON %s %ux%u %u/%u", std::string(PixelName(in.pixel)).c_str(), in.width, in.height,
                in.interval.num, in.interval.den);
            s.cv.notify_all();
            return 0;
        }
        case VIDIOC_STREAMOFF: {
            const int type = *static_cast<int*>(arg);
            if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (!HasPrivileges(in, file)) return EBUSY;
            if (in.streaming) Log(s, d.node, "STREAMOFF");
            // Done even when the stream is not running, because buffers may have been queued
            // without STREAMON and this returns them to the application.
            StopStreaming(in);
            s.cv.notify_all();
            return 0;
        }
        case VIDIOC_QUERYCTRL:
            return QueryControl(in.controls, *static_cast<v4l2_queryctrl*>(arg));
        case VIDIOC_QUERY_EXT_CTRL:
            return QueryExtControl(in.controls, *static_cast<v4l2_query_ext_ctrl*>(arg));
        case VIDIOC_QUERYMENU:
            return QueryMenu(*static_cast<v4l2_querymenu*>(arg));
        case VIDIOC_G_CTRL: {
            auto& c = *static_cast<v4l2_control*>(arg);
            const ControlDef* def = FindControl(c.id);
            if (!def) return EINVAL;
            if (def->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
            c.value = in.controls.Get(c.id);
            return 0;
        }
        case VIDIOC_S_CTRL: {
            auto& c = *static_cast<v4l2_control*>(arg);
            v4l2_ext_control ext{};
            ext.id = c.id;
            ext.value = c.value;
            uint32_t idx = 0;
            // The same path as the extended ioctl with a list of one, so checks, events and log
            // lines agree. The error index has nowhere to go in the older struct and is dropped.
            if (int e = SetControls(s, in, &ext, 1, false, idx, true, &file)) return e;
            c.value = ext.value;
            return 0;
        }
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS: {
            auto& cs = *static_cast<v4l2_ext_controls*>(arg);
            if (cs.which == V4L2_CTRL_WHICH_REQUEST_VAL) return EINVAL;
            if (cs.count > 1024) return EINVAL;
            if (cs.count && !cs.controls) return EFAULT;
            if (!ClassMatches(cs)) {
                cs.error_idx = cs.count;
                return EINVAL;
            }
            if (request == VIDIOC_G_EXT_CTRLS) return GetControls(in, cs);
            if (cs.which == V4L2_CTRL_WHICH_DEF_VAL) return EINVAL;
            return SetControls(s, in, cs.controls, cs.count, request == VIDIOC_TRY_EXT_CTRLS, cs.error_idx, false, &file);
        }
        case VIDIOC_SUBSCRIBE_EVENT: {
            // Control events only, as UVC: a change of a control's value or flags (its auto master switched).
            auto& sub = *static_cast<v4l2_event_subscription*>(arg);
            const ControlDef* def = sub.type == V4L2_EVENT_CTRL ? FindControl(sub.id) : nullptr;
            if (!def) return EINVAL;
            // Subscribing again only replaces the flags; the initial event is sent for a new
            // subscription and not repeated.
            const bool fresh = !file.controlEvents.count(def->id);
            file.controlEvents[def->id] = sub.flags;
            if (fresh && (sub.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) && def->type != V4L2_CTRL_TYPE_BUTTON)
                QueueEvent(file, ControlEvent(in, *def, V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS));
            return 0;
        }
        case VIDIOC_UNSUBSCRIBE_EVENT: {
            auto& sub = *static_cast<v4l2_event_subscription*>(arg);
            // Events already waiting go together with the subscription, so the application does
            // not read one for a control it has given up. An id of 0 removes them all.
            auto drop = [&](uint32_t id) {
                std::erase_if(file.events, [&](const v4l2_event& e) { return id == 0 || e.id == id; });
            };
            if (sub.type == V4L2_EVENT_ALL) {
                file.controlEvents.clear();
                drop(0);
            } else if (sub.type == V4L2_EVENT_CTRL) {
                file.controlEvents.erase(sub.id);
                drop(sub.id);
            }
            return 0;
        }
        case VIDIOC_DQEVENT: {
            if (file.events.empty()) return ENOENT;
            auto& ev = *static_cast<v4l2_event*>(arg);
            ev = file.events.front();
            file.events.pop_front();
            // Counted after the removal, so it says how many are still waiting: with three queued,
            // the first answer carries 2.
            ev.pending = static_cast<uint32_t>(file.events.size());
            return 0;
        }
        default:
            return ENOTTY;
    }
}

// The open file behind fd, under the lock.
std::shared_ptr<OpenFile> FileOf(State& s, int fd) {
    auto it = s.files.find(fd);
    return it == s.files.end() ? nullptr : it->second;
}

// The instance plugged in at the node `path`, or null with errno ENOENT, as for a node that does not exist.
std::shared_ptr<Instance> PluggedAt(State& s, const char* path) {
    auto it = s.plugged.find(path);
    if (it == s.plugged.end()) {
        errno = ENOENT;
        return nullptr;
    }
    return it->second;
}

}  // namespace

// --- the entry points ------------------------------------------------------------------------------------

bool OwnsFd(int fd) {
    // The count lets a process without open fake devices leave after one atomic load. Neither this
    // nor the bit test takes the lock, so an fd that another thread is closing may change its
    // answer right after the call.
    if (g_fdCount.load(std::memory_order_acquire) == 0 || fd < 0 || fd >= kFdBits) return false;
    return (g_fdBits[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1u;
}

// Looks at the described devices, not the plugged ones: an unplugged node is still ours, and Open
// and Stat then answer ENOENT for it.
bool OwnsPath(const char* path) {
    if (!path || std::strncmp(path, "/dev/video", 10) != 0) return false;
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    for (const Device& d : s.devices)
        if (d.node == path) return true;
    return false;
}

// Opening does not claim the stream, so several files can be open on one device and a busy one
// opens too; Acquire decides later. The fd is a real one from the kernel, so it cannot clash with
// the process's other fds.
int Open(const char* path, int flags) {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    const std::shared_ptr<Instance> inst = PluggedAt(s, path);
    if (!inst) return -1;
    if ((flags & O_ACCMODE) == O_WRONLY) {
        // a capture node opened for writing only still opens, as the kernel lets it
    }
    // The counter starts at 0, so the fd is not readable until Unplug writes to it. The
    // non-blocking flag is kept on the eventfd itself, where DQBUF looks it up.
    const int efd = eventfd(0, ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0) | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
    if (efd < 0) return -1;
    auto file = std::make_shared<OpenFile>();
    file->inst = inst;
    file->eventfd = efd;
    file->fdRefs = 1;
    s.files[efd] = file;
    MarkFd(efd, true);
    g_fdCount.fetch_add(1, std::memory_order_acq_rel);
    if (s.trace) Log(s, path, "open fd=%d", efd);
    return efd;
}

// Ends our bookkeeping for one fd and does nothing for an fd that is not ours. The descriptor
// itself is not closed here. The local reference to the file keeps it alive through the cleanup
// after its map entry is erased.
void ForgetFd(int fd) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto it = s.files.find(fd);
    if (it == s.files.end()) return;
    std::shared_ptr<OpenFile> file = it->second;
    s.files.erase(it);
    MarkFd(fd, false);
    g_fdCount.fetch_sub(1, std::memory_order_acq_rel);
    if (--file->fdRefs > 0) return;
    // The last fd of the open file: what it held goes, as on release() of the node.
    Instance& in = *file->inst;
    // A file that never took the stream leaves another file's buffers and stream alone. For the
    // owner the order matters: stop, free the buffers, then release, so that the next owner finds
    // the device empty.
    if (in.owner == file.get()) {
        if (in.streaming && !in.gone) Log(s, in.described.node, "STREAMOFF");
        StopStreaming(in);
        FreeBuffers(in);
        in.picture.reset();
        Release(in);
        s.cv.notify_all();
    }
    if (s.trace) Log(s, in.described.node, "close");
}

void DupFd(int oldFd, int newFd) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto file = FileOf(s, oldFd);
    // Duplicating an fd that is not ours, or a dup that failed and returned -1, leaves nothing to
    // record.
    if (!file || newFd < 0) return;
    if (s.files.count(newFd)) return;  // the caller forgot newFd first
    ++file->fdRefs;
    if (s.trace) Log(s, file->inst->described.node, "dup fd=%d -> fd=%d", oldFd, newFd);
    s.files[newFd] = file;
    MarkFd(newFd, true);
    g_fdCount.fetch_add(1, std::memory_order_acq_rel);
}

int Ioctl(int fd, unsigned long request, void* arg) {
    State& s = S();
    std::unique_lock lock(s.mu);
    auto file = FileOf(s, fd);
    if (!file) {
        errno = EBADF;
        return -1;
    }
    const int e = DoIoctl(s, lock, *file, request, arg);
    if (s.trace) {
        const char* name = IoctlName(request);
        char unknown[32];
        if (!name) {
            std::snprintf(unknown, sizeof unknown, "0x%08lx", request);
            name = unknown;
        }
        // What the request was about, where one number says it.
        char detail[48] = "";
        // Read after the request has run, so for REQBUFS the count shown is the one granted, not
        // the one asked for. The null check is needed because a null argument reaches this point
        // with EFAULT.
        if (arg && (request == VIDIOC_G_CTRL || request == VIDIOC_S_CTRL))
            std::snprintf(detail, sizeof detail, " id=0x%08x", static_cast<v4l2_control*>(arg)->id);
        else if (arg && request == VIDIOC_SUBSCRIBE_EVENT)
            std::snprintf(detail, sizeof detail, " type=%u", static_cast<v4l2_event_subscription*>(arg)->type);
        else if (arg && (request == VIDIOC_REQBUFS))
            std::snprintf(detail, sizeof detail, " memory=%u count=%u", static_cast<v4l2_requestbuffers*>(arg)->memory,
                          static_cast<v4l2_requestbuffers*>(arg)->count);
        else if (arg && (request == VIDIOC_G_SELECTION || request == VIDIOC_S_SELECTION))
            std::snprintf(detail, sizeof detail, " target=%u", static_cast<v4l2_selection*>(arg)->target);
        Log(s, file->inst->described.node, "ioctl %s%s -> %s", name, detail, e ? std::strerror(e) : "0");
    }
    // Set after the trace line, since writing the log can itself change errno.
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}

void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto file = FileOf(s, fd);
    if (!file) {
        errno = EBADF;
        return MAP_FAILED;
    }
    Instance& in = *file->inst;
    if (in.gone) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    // The inverse of the offset FillBuffer hands out: 201326592 is buffer 3. A negative offset
    // turns into a huge index and fails the range check below.
    const uint64_t index = static_cast<uint64_t>(offset) >> kBufferShift;
    // The index is tested before buffers[index] is read for its length, so the order of the
    // conditions matters. Low bits in the offset are refused, which means a buffer can only be
    // mapped from its start.
    if ((static_cast<uint64_t>(offset) & ((uint64_t{1} << kBufferShift) - 1)) != 0 || index >= in.buffers.size() ||
        !(flags & MAP_SHARED) || !(prot & PROT_READ) || length == 0 || length > in.buffers[index].length) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    Buffer& b = in.buffers[index];
    // Maps the buffer's memfd at offset 0, as the offset given only selected the buffer. The
    // result is an ordinary mapping that stays valid after the device is unplugged or its buffers
    // are freed.
    void* p = real::mmap(addr, length, prot, flags, b.memfd, 0);
    if (p != MAP_FAILED) b.mapped = true;
    return p;
}

// Asks for the node as plugged in now, so after an unplug it fails with ENOENT while Fstat on a
// file still open keeps working. The inode is made from the minor, 1002 for video2, so different
// nodes have different ones.
int Stat(const char* path, struct stat* st) {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    const std::shared_ptr<Instance> inst = PluggedAt(s, path);
    if (!inst) return -1;
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kVideoMajor, static_cast<unsigned>(inst->described.minor));
    st->st_dev = makedev(0, 5);
    st->st_ino = 1000 + static_cast<ino_t>(inst->described.minor);
    st->st_nlink = 1;
    st->st_gid = 44;  // the "video" group
    st->st_blksize = 4096;
    return 0;
}

int Fstat(int fd, struct stat* st) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto file = FileOf(s, fd);
    if (!file) {
        errno = EBADF;
        return -1;
    }
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kVideoMajor, static_cast<unsigned>(file->inst->described.minor));
    st->st_nlink = 1;
    st->st_blksize = 4096;
    return 0;
}

// Serves lists that mix our fds with others. Ours are answered from the device state; the rest go
// to the real ppoll, in short slices so that our state is looked at again in between. A null
// timeout leaves the deadline unset and waits without limit.
int Poll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    State& s = S();
    std::optional<Clock::time_point> deadline;
    // Fixed once at the start, so that the slices below add up to the timeout asked for instead of
    // restarting it.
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
                    // The fd was ours when the call began but another thread has closed it since.
                    fds[i].revents = POLLNVAL;
                } else {
                    // Captures what is due first, so that a frame whose time has come counts as
                    // readable in this very round.
                    Advance(s, file->inst, now);
                    const Instance& in = *file->inst;
                    const short pri = !file->events.empty() ? static_cast<short>(fds[i].events & POLLPRI) : 0;
                    if (in.gone)
                        fds[i].revents = POLLERR | POLLHUP | POLLPRI;
                    else if (!in.streaming)
                        fds[i].revents = static_cast<short>(POLLERR | pri);
                    else if (!in.done.empty())
                        fds[i].revents = static_cast<short>((fds[i].events & (POLLIN | POLLRDNORM)) | pri);
                    else if (pri)
                        fds[i].revents = pri;
                    else if (!in.queued.empty())
                        wake = std::min(wake, in.nextFrame);
                }
                if (fds[i].revents) ++ready;
            }
        }
        auto remaining = std::chrono::nanoseconds(0);
        if (!ready) {
            const auto now = Clock::now();
            Clock::time_point until = wake;
            if (deadline) until = std::min(until, *deadline);
            // With a frame due in 20 ms and a deadline in 50 ms this sleeps 20 ms. A time already
            // past becomes 0, as ppoll refuses a negative one. If one of ours is ready it stays 0,
            // and the others are only glanced at.
            remaining = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(until - now));
        }
        // The others (and our eventfds, which wake us when a device goes away), for as long as we may wait.
        for (nfds_t i = 0; i < n; ++i) {
            copy[i] = fds[i];
            copy[i].revents = 0;
            // The application's events are replaced for our fds: all that matters on the eventfd
            // is the write that Unplug makes. Its readability is not passed on; it just ends the
            // sleep, and the next round reports the device as gone.
            if (ours[i]) copy[i].events = POLLIN;
            // ppoll skips negative fds, so an eventfd left readable by an unplug does not count
            // again.
            if (ours[i] && ready) copy[i].fd = -1;  // answered already
        }
        const struct timespec ts = {static_cast<time_t>(remaining.count() / 1000000000),
                                    static_cast<long>(remaining.count() % 1000000000)};
        // The mask is in force only during this call, as with the real ppoll. A signal ends the
        // whole wait with -1 and the errno that ppoll set.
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
                        if (file && !file->inst->gone && file->inst->streaming && !file->inst->done.empty())
                            fds[i].revents = static_cast<short>(fds[i].events & (POLLIN | POLLRDNORM));
                        if (fds[i].revents) ++ready;
                    }
            }
            return ready + others;
        }
        // A timeout of zero gets here after one full round: our state was looked at and the others
        // were asked without waiting.
        if (deadline && Clock::now() >= *deadline) {
            for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
            return 0;
        }
    }
}

// Follows the order of the description and leaves out devices that are described but not in at the
// moment, including those that left through unplug-after.
std::vector<NodeInfo> PluggedNodes() {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    std::vector<NodeInfo> out;
    for (const Device& d : s.devices)
        if (s.plugged.count(d.node)) out.push_back(Info(d));
    return out;
}

// Does not load the description, so a listener set before the first load hears an "add" for each
// device as it is plugged in. One set later hears only of changes and has to take the present
// devices from PluggedNodes.
void SetHotplugListener(std::function<void(const char*, const NodeInfo&)> listener) {
    State& s = S();
    std::lock_guard lock(s.mu);
    s.hotplug = std::move(listener);
}

// Loading is what starts the watcher thread, and only if the description comes from a file. After
// the first load this does nothing.
void StartWatching() {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
}

// Applies a changed description at once instead of waiting for the watcher's next look, and
// returns the number of devices plugged in afterwards. A file that cannot be read leaves the
// devices as they are.
int Sync() {
    std::string text;
    bool fromFile = false;
    const bool ok = ReadDescriptionText(text, fromFile);
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    // The log path is read again because the process may have set it after the first load. The
    // lock folder and the trace flag keep the values they had then.
    if (const char* log = std::getenv(kLogVariable)) s.logPath = log;
    // If Load has just run for the first time in this call, the texts normally agree and the
    // description is not applied twice.
    if (ok && text != s.descriptionText) {
        s.descriptionText = text;
        ApplyDescription(s, text);
    }
    // The description may have been read before the process pointed it at a file (a client listed /dev
    // first): follow the file from now on.
    s.fromFile = s.fromFile || (ok && fromFile);
    if (s.fromFile && !s.watching) {
        s.watching = true;
        std::thread(WatchLoop).detach();
    }
    return static_cast<int>(s.plugged.size());
}

}  // namespace fakev4l2

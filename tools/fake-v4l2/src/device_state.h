// The user-space V4L2 driver's inner state (instances, open files, buffers) and the functions its parts share.
#pragma once

#include <linux/videodev2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "controls.h"
#include "driver.h"
#include "picture.h"

namespace fakev4l2 {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: what the buffers' timestamps count in

constexpr uint32_t kMaxBuffers = 32;  // as the UVC driver allows
constexpr int kVideoMajor = 81;
constexpr int kMaxMinor = 255;                               // /dev/video0 .. /dev/video255
constexpr int kBufferShift = 26;                             // mmap offset of buffer i: i << 26 (room for 64 MB each)
constexpr auto kPollSlice = std::chrono::milliseconds(100);  // longest sleep before looking again
constexpr auto kWatchPeriod = std::chrono::milliseconds(50);

// One buffer of a queue, of the queue's memory type (vb2's MMAP, USERPTR or DMABUF).
struct Buffer {
    enum class State { User, Queued, Done };
    uint32_t memory = V4L2_MEMORY_MMAP;
    int memfd = -1;  // MMAP: the buffer's memory
    // Where frames go: MMAP, our own mapping of memfd; USERPTR, the client's memory; DMABUF, our mapping of the
    // imported fd. The last two only while the buffer is queued (null otherwise): vb2's contract is that the
    // driver touches a client's memory only between QBUF and DQBUF (or STREAMOFF).
    uint8_t* data = nullptr;
    size_t length = 0;          // MMAP: the allocated size; USERPTR/DMABUF: the plane's length, as vb2 keeps it
    size_t minLength = 0;       // USERPTR/DMABUF: the least length QBUF takes (the frame size at allocation)
    unsigned long userptr = 0;  // USERPTR: the address its last QBUF gave
    int fd = 0;                 // DMABUF: the fd its last QBUF gave (the client's number, not ours)
    State state = State::User;
    uint32_t bytesused = 0, sequence = 0;
    timeval timestamp{};
    bool mapped = false;  // the application has mapped it at least once
    bool error = false;   // the frame in it came damaged (V4L2_BUF_FLAG_ERROR)
};

struct OpenFile;

// The metadata node's buffer queue (vb2's, with its owner rule): each frame captured into the video queue
// leaves its UVC payload header in the oldest metadata buffer queued.
struct MetaQueue {
    std::vector<Buffer> buffers;
    bool streaming = false;
    std::deque<uint32_t> queued, done;
    OpenFile* owner = nullptr;  // the file that allocated the buffers (vb2's queue owner)
};

// One plug-in of a described device. A replug makes a new instance; open files of the old one stay dead.
struct Instance {
    Device described;      // the device as its description line gives it, with the node it took at plug-in
    std::string metaNode;  // its metadata node ("/dev/videoM"), empty for none
    int metaMinor = -1;
    uint64_t generation = 0;  // which plug-in of the described device this is (shared with a lock folder)
    bool gone = false;
    Pixel pixel = Pixel::YUYV;
    uint32_t width = 0, height = 0;
    Interval interval;
    ControlValues controls;
    OpenFile* owner = nullptr;  // the file holding the streaming privileges (UVC's rule)
    std::vector<Buffer> buffers;
    uint32_t memory = 0;  // the buffers' memory type; 0 while there are none (vb2's "unknown")
    bool streaming = false;
    std::deque<uint32_t> queued, done;
    Clock::time_point nextFrame;
    uint64_t frames = 0;     // frames captured since STREAMON (delivered or dropped): sequence and counter
    uint64_t delivered = 0;  // frames delivered into buffers since plug-in (for unplug-after)
    std::unique_ptr<Picture> picture;
    MetaQueue meta;
    // Stalled (`stall-after`): no frame comes any more, and no error, until the camera is pulled out.
    bool Stalled() const {
        return described.stallAfter >= 0 && delivered >= static_cast<uint64_t>(described.stallAfter);
    }
};

struct OpenFile {
    std::shared_ptr<Instance> inst;
    bool meta = false;  // an open file of the instance's metadata node
    std::string node;   // the node opened; its number stays taken while the file is open
    int minor = 0;
    int eventfd = -1;  // the fd the application holds (and its dups); readable once the device is gone
    int fdRefs = 0;
    int lockFd = -1;  // while it owns the stream with a lock folder set: the node's lock file, locked
    std::map<uint32_t, uint32_t> controlEvents;  // control id -> V4L2_EVENT_SUB_FL_* of its subscription
    std::deque<v4l2_event> events;               // pending, oldest first
    uint32_t eventSequence = 0;
    uint32_t priority = V4L2_PRIORITY_DEFAULT;  // VIDIOC_S_PRIORITY's, per open file
};

// All state, behind one lock. Leaked on purpose: the C library may still call in (close, poll) from other
// threads and static destructors while the process ends.
struct State {
    std::mutex mu;
    std::condition_variable cv;  // a frame time passed, a buffer was queued, the device went away
    bool loaded = false;
    std::string descriptionText;
    bool fromFile = false;
    std::vector<Device> devices;                       // as described
    std::map<int, std::shared_ptr<Instance>> plugged;  // description index -> the instance plugged in now
    struct NodeEntry {
        std::shared_ptr<Instance> inst;
        bool meta = false;
    };
    std::map<std::string, NodeEntry> nodes;                    // node path -> what is plugged in there now
    std::unordered_map<int, std::shared_ptr<OpenFile>> files;  // fd -> open file
    std::function<void(const char*, const NodeInfo&)> hotplug;
    std::string logPath;
    std::string lockDir;         // VEMORA_FAKE_V4L2_LOCKS: the busy rule and the numbering across processes
    int sessionFd = -1;          // with a lock folder: its session lock, held shared while the process lives
    int folderDepth = 0;         // FolderLock's nesting in this process
    std::map<int, int> holdFds;  // number -> fd holding its `videoN.held` lock while a file is open on it
    std::map<int, uint64_t> lastGeneration;  // description index -> the plug-in this process followed last
    bool trace = false;
    bool watching = false;
};

State& S();

// What one ioctl runs with: the lock is held (a blocking DQBUF waits on it), the file and its instance are alive.
struct IoctlCall {
    State& s;
    std::unique_lock<std::mutex>& lock;
    OpenFile& file;
    const std::shared_ptr<Instance>& inst;
    Instance& in;
};

// Returned by an ioctl group for a request that is not one of its own.
constexpr int kNotMine = -1;

// --- logging (log.cpp) ---
// One line per request that changes the device (the log, and the trace on stderr).
void Log(const State& s, const std::string& node, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
const char* IoctlName(unsigned long request);  // null for one it does not know

// --- instances and hot-plug (instances.cpp) ---
void Load(State& s);                                    // reads the description and settings once
void Unplug(State& s, std::shared_ptr<Instance> inst);  // pulls the instance out (by value on purpose)
std::shared_ptr<OpenFile> FileOf(State& s, int fd);

// --- the numbers across processes (numbers.cpp), with a lock folder ---
// One plug-in of a described device as the folder records it: decided by the first process to apply it.
struct PlugRecord {
    uint64_t generation = 0;  // 0: none recorded
    int minor = -1, metaMinor = -1;
    bool plugged = false;  // false once a process has pulled that plug-in out
};
bool Shared(const State& s);  // whether the numbering is the lock folder's (else this process's own)
void JoinShared(State& s);    // at the first read: joins the folder's session (records of an ended one go)
// The folder's exclusive lock, for deciding a plug-in; nests within one process.
class FolderLock {
public:
    explicit FolderLock(State& s);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    State& s_;
    int fd_ = -1;
};
PlugRecord ReadPlug(const State& s, int index);
void WritePlug(const State& s, int index, const PlugRecord& r);  // under the FolderLock
// The numbers taken for every process: plugged in as recorded, held open anywhere, or named by `node=`.
std::set<int> SharedTakenNumbers(const State& s, const Device& d);
void SyncHolds(State& s);  // the `videoN.held` locks follow the open files of this process

// --- the busy rule (ioctl.cpp) ---
bool HasPrivileges(const Instance& in, const OpenFile& f);
bool Acquire(const State& s, Instance& in, OpenFile& f);
void Release(Instance& in);

// --- buffers and pacing (buffers.cpp) ---
void Advance(State& s, const std::shared_ptr<Instance>& inst, Clock::time_point now);
void FreeBuffers(Instance& in);
void StopStreaming(Instance& in);
int BufferIoctl(IoctlCall& call, unsigned long request, void* arg);
int AddBuffers(std::vector<Buffer>& buffers, uint32_t count, size_t length);
void FreeBuffers(std::vector<Buffer>& buffers);
void ReturnToUser(Buffer& b);  // the buffer is the client's again: an imported one's memory is let go
void FillBuffer(const std::vector<Buffer>& buffers, uint32_t index, v4l2_buffer& vb);

// --- imported memory: USERPTR and DMABUF (imports.cpp) ---
// Buffers of memory USERPTR or DMABUF, with no memory of their own yet, taking frames of `minLength` bytes.
void AddImportBuffers(std::vector<Buffer>& buffers, uint32_t count, uint32_t memory, size_t minLength);
// QBUF's preparation of an imported buffer (vb2's, with uvcvideo's vmalloc memory operations): 0, or the error
// QBUF answers. On success the buffer's `data` points where its frames go until ReturnToUser.
int PrepareUserptr(Buffer& b, unsigned long userptr, uint32_t length);
int PrepareDmabuf(const State& s, Buffer& b, int fd, uint32_t length);
void ReleaseImport(Buffer& b);  // lets go of an imported buffer's memory (unmaps a DMA-buf)

// --- the metadata node (meta.cpp) ---
int MetaIoctl(IoctlCall& call, unsigned long request, void* arg);
void StopMeta(Instance& in);
void ReleaseMeta(Instance& in, const OpenFile& f);  // at the last close of f: its queue goes, as vb2's does
// Fills the oldest queued metadata buffer for the video frame just captured (sequence, time, payload size).
void CaptureMeta(Instance& in, uint32_t sequence, timeval timestamp, Clock::time_point frameTime);

// --- formats, rates, input and crop (formats.cpp) ---
int FormatIoctl(IoctlCall& call, unsigned long request, void* arg);

// --- controls and events (control_ioctls.cpp) ---
int ControlIoctl(IoctlCall& call, unsigned long request, void* arg);

}  // namespace fakev4l2

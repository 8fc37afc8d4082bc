// Fake platform classes for the program's tests: devices, graph, grabber and capture graph builder registered
// in the class registry, each configurable to fail at any step, with a log of what was called and released.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/variant.h"
#include "platform/dshow/dshow.h"

class QObject;

namespace fakes {

// Every call and every object's end, in order ("Graph.AddFilter GRABBER", "~VideoWindow" ...).
std::vector<std::string>& Log();
// The entries of Log() that start with `prefix`.
std::vector<std::string> LogWith(const std::string& prefix);

struct Device {
    std::optional<std::string> name;                 // no value: the property bag has no FriendlyName
    bool storageFails = false;                       // BindToStorage fails
    bool nameIsNumber = false;                       // FriendlyName comes as VT_I4
    bool bindFails = false;                          // BindToObject fails (device cannot be bound)
    std::optional<std::string> path = std::nullopt;  // the property bag's DevicePath; no value: the read fails
};

enum class Format { VideoInfo, Missing, Short, NotVideoInfo };

struct Grabber {
    HRESULT sizeQuery = S_OK;  // GetCurrentBuffer(size, nullptr)
    HRESULT fetch = S_OK;      // GetCurrentBuffer(size, buffer)
    bool fetchThrows = false;
    std::optional<size_t> fetchLimit;  // the fetch writes and reports only this many bytes
    HRESULT connectedType = S_OK;      // GetConnectedMediaType
    bool connectedTypeThrows = false;  // raises after filling part of the record
    Format format = Format::VideoInfo;
    LONG width = 640, height = 480;  // positive: bottom-up
    WORD bitCount = 24;
    std::optional<ULONG> sampleSize;  // lSampleSize; default: the frame's size
    std::vector<BYTE> sample;         // the buffered sample; empty: none
    bool withUnk = false;             // the connected type carries an object reference
};

struct Platform {
    std::vector<Device> devices;
    HRESULT createDevEnum = S_OK;
    HRESULT classEnumerator = S_OK;  // S_FALSE: empty category (no enumerator)
    HRESULT createGraph = S_OK, createGrabber = S_OK, createBuilder = S_OK;
    HRESULT addGrabber = S_OK;
    HRESULT queryGrabber = S_OK;  // grabber filter → ISampleGrabber
    HRESULT setFiltergraph = S_OK;
    HRESULT renderStream = S_OK;  // also fails by itself without a source
    HRESULT queryVideoWindow = S_OK, queryMediaControl = S_OK;
    HRESULT run = S_OK;  // MediaControl.Run
    HRESULT findStreamConfig = S_OK;
    bool findStreamConfigThrows = false;
    HRESULT queryPages = S_OK;
    std::vector<CLSID> pages{CLSID_StreamFormatPropertyPage};
    Grabber grabber;
    bool watch = false;  // the device enumerator offers IDeviceWatch
    // The graph's health as IGraphHealth gives it, read at each call; no value: the graph offers no IGraphHealth.
    std::optional<GRAPH_HEALTH> health;
};

// The tag of a fake ("Moniker2", "StreamConfig"...), "?" for another object, "none" for nullptr.
std::string TagOf(IUnknown* object);

// The current configuration, read by the fakes at each call.
Platform& Config();

// Registers the fakes for the four platform classes while it lives, and starts a fresh log.
class Install {
public:
    explicit Install(Platform config = {});
    ~Install();

private:
    std::vector<std::unique_ptr<ScopedClassOverride>> overrides_;
};

// The sink the program handed to the device enumerator's watch (empty while nothing is watched).
ComPtr<IDeviceChangeSink>& WatchSink();
// What the watch's announcements of the devices present at its start are queued to, while it watches. Each is
// logged as "Watch.DeviceArrived WatchMoniker<i>" when delivered; its moniker is tagged "WatchMoniker<i>".
std::unique_ptr<QObject>& WatchReceiver();
// A new moniker of Config().devices[index], as the class enumerator or the watch hands out.
ComPtr<IMoniker> NewMoniker(size_t index);

// A 24-bit bottom-up frame of the given size: the picture's upper half `top`, lower half `bottom`
// (B,G,R each), rows padded to 4 bytes.
std::vector<BYTE> TwoColourFrame(LONG width, LONG height, uint32_t topRgb, uint32_t bottomRgb);

}  // namespace fakes

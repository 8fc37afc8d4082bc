// The virtual camera's live source element: paced by the pipeline clock, a known picture, colour balance and faults.
#include "vcamsrc.h"

#include <gst/video/colorbalance.h>
#include <gst/video/gstvideopool.h>
#include <gst/video/video.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "gst_ptr.h"
#include "hotplug.h"
#include "lies.h"
#include "race_marks.h"
#include "render.h"
#include "scene.h"

// The GST_WARNING_OBJECT, GST_ERROR_OBJECT and GST_DEBUG_OBJECT calls below log to this category.
#define GST_CAT_DEFAULT vemora_vcam_debug

namespace vcam {

namespace {

// Which devices are open in this process: the one-opener rule, as a busy V4L2 device behaves.
class Openers {
public:
    // A function-local static is built once, on first use, even when two threads arrive together,
    // so all elements of the process share one set.
    static Openers& Get() {
        static Openers o;
        return o;
    }
    bool Claim(const std::string& id) {
        std::lock_guard g(m_);
        return open_.insert(id).second;
    }
    // Takes the id out whoever calls, so callers must first know that the claim is theirs;
    // change_state keeps `claimed` for that.
    void Release(const std::string& id) {
        std::lock_guard g(m_);
        open_.erase(id);
    }

private:
    std::mutex m_;
    std::set<std::string> open_;
};

}  // namespace

// Everything the element owns, constructed in GObject's private area.
// Threads: properties and colour balance come from any thread (atomics or `lock`); caps, rendering and
// frame production run on the streaming thread, start/stop on the thread changing state while streaming
// is stopped; `clockLock` guards the pending clock wait that unlock() interrupts from another thread.
struct SrcState {
    // Guards the device references and the negotiated stream. It is not recursive, so nothing that
    // may call back into the element should run while it is held.
    std::mutex lock;
    // Same default as the `device` property. BindSource and the property setter keep it equal to
    // the id of `bound` whenever `bound` is set.
    std::string deviceId = "vcam://0";
    std::shared_ptr<const DeviceConfig> bound;   // the device that created the element, if any
    std::shared_ptr<Plug> boundPlug;             // that device's stay
    std::shared_ptr<const DeviceConfig> config;  // in use from NULL->READY until READY->NULL
    std::shared_ptr<Plug> plug;                  // the stay of the device in use, likewise
    // True only while this element holds an entry in Openers; a shared device leaves it false, so
    // closing releases nothing.
    bool claimed = false;

    std::atomic<int> brightness{kBrightnessDefault}, contrast{kContrastDefault};
    // Starts one ahead of renderedGeneration, so the first frame finds its picture stale and
    // renders it. Setting renderedGeneration back to 0 forces a new rendering in the same way.
    std::atomic<unsigned> balanceGeneration{1};
    // Filled in init and freed in finalize, with no change in between, which is why it is read
    // without `lock`.
    GList* channels = nullptr;  // GstColorBalanceChannel, owned

    // Negotiated stream.
    bool negotiated = false;
    PixelFormat format = PixelFormat::YUY2;
    // Filled from raw caps only, and always describes the caps' size, even when the picture's real
    // size differs.
    GstVideoInfo info{};
    int width = 0, height = 0;
    GstClockTime frameDuration = GST_CLOCK_TIME_NONE;
    std::unique_ptr<RawPicture> raw;
    std::unique_ptr<JpegEncoder> jpeg;
    // Slot i holds the encoded picture with counter i.
    std::array<BufferPtr, kJpegCycle> jpegSlots;  // encoded lazily, dropped on a control change
    BufferPtr opaque;
    std::unique_ptr<ScenePicture> scene;  // instead of raw or jpeg for `picture=scene`
    unsigned renderedGeneration = 0;

    // Frames unlike the caps (the description's frame lies): the picture's real layout, and the draws.
    GstVideoInfo realInfo{};
    // `realInfo` has meaning only while this is set and the format is raw.
    bool realSizeDiffers = false;
    std::unique_ptr<FrameLiar> liar;

    uint64_t frames = 0;  // delivered since start
    // Running time due for the next frame. NONE until the first frame after start, which fixes the
    // grid the later frames stay on.
    GstClockTime nextTime = GST_CLOCK_TIME_NONE;

    std::mutex clockLock;
    // Borrowed from WaitUntil, which owns the reference and clears this field before dropping it;
    // non-null only around the wait.
    GstClockID pendingWait = nullptr;
    // Stays set until unlock_stop, so a flush that comes before the wait is registered is still
    // noticed.
    bool flushing = false;

    // Call with `lock` held. The open device wins, then the bound one, and only then is the
    // description loaded and searched for deviceId. That last path loads it anew at each call, so
    // two calls may return different objects for one id. Null means that no device has the id.
    std::shared_ptr<const DeviceConfig> CurrentConfig() {
        if (config) return config;
        if (bound) return bound;
        Description d = LoadDescription();
        for (DeviceConfig& dev : d.devices)
            if (dev.id == deviceId) return std::make_shared<const DeviceConfig>(std::move(dev));
        return nullptr;
    }
};

}  // namespace vcam

using vcam::SrcState;

// GObject reserves property id 0, so the real ids begin at 1.
enum { PROP_0, PROP_DEVICE, PROP_DEVICE_NAME, PROP_BRIGHTNESS, PROP_CONTRAST };
using GstVemoraVcamSrcPrivate = SrcState;

// Holds nothing but the parent: the C++ state needs a constructor and destructor, which GObject
// does not run, so it lives in the private area and is built and destroyed by hand.
struct _GstVemoraVcamSrc {
    GstPushSrc parent;
};

static void gst_vemora_vcam_src_balance_init(GstColorBalanceInterface* iface);

// G_ADD_PRIVATE reserves room for the type named GstVemoraVcamSrcPrivate, hence the alias above.
// The memory arrives zeroed but not constructed; init does that.
G_DEFINE_TYPE_WITH_CODE(GstVemoraVcamSrc, gst_vemora_vcam_src, GST_TYPE_PUSH_SRC,
                        G_ADD_PRIVATE(GstVemoraVcamSrc)
                            G_IMPLEMENT_INTERFACE(GST_TYPE_COLOR_BALANCE, gst_vemora_vcam_src_balance_init))

namespace {

// Every entry point reaches the element's state here, on whichever thread GStreamer calls it.
SrcState& State(gpointer self) {
    // Pairs with the Published call at the end of init.
    vcam::Arrived(self);
    return *static_cast<SrcState*>(gst_vemora_vcam_src_get_instance_private(GST_VEMORA_VCAM_SRC(self)));
}

// Falls back to the id, so that messages can still point at a device that has no name.
std::string DisplayName(const vcam::DeviceConfig& c) {
    return c.name ? *c.name : c.id;
}

// The widest set the element can ever offer; get_caps narrows it to the modes of the device once
// one is known.
GstStaticPadTemplate kSrcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format=(string){ YUY2, NV12, BGR }, width=(int)[1, 16384], height=(int)[1, 16384], "
                    "framerate=(fraction)[1/1001, 1000/1]; "
                    "image/jpeg, width=(int)[1, 16384], height=(int)[1, 16384], framerate=(fraction)[1/1001, 1000/1]; "
                    "video/x-vemora-opaque, width=(int)[1, 16384], height=(int)[1, 16384], "
                    "framerate=(fraction)[1/1001, 1000/1]"));

// Common path of the two properties and the colour balance interface, on any thread. It works on
// atomics without taking `lock`, so changing a control does not wait for a frame being rendered.
void SetBalance(GstVemoraVcamSrc* self, const char* label, int value) {
    SrcState& s = State(self);
    GstColorBalanceChannel* channel = nullptr;
    for (GList* l = s.channels; l; l = l->next) {
        auto* ch = GST_COLOR_BALANCE_CHANNEL(l->data);
        if (g_strcmp0(ch->label, label) == 0) channel = ch;
    }
    // An unknown label is ignored, so past this point the label is one of the two created in init.
    if (!channel) return;
    // The interface may pass any int, whereas GObject has already held property values to their
    // range.
    value = CLAMP(value, channel->min_value, channel->max_value);
    std::atomic<int>& target = g_strcmp0(label, "BRIGHTNESS") == 0 ? s.brightness : s.contrast;
    // exchange returns the old value, so setting the same value again causes neither a new
    // rendering nor a signal.
    if (target.exchange(value) == value) return;
    // Counted up only after the value is stored. A reader that sees the new generation therefore
    // also sees the new value.
    s.balanceGeneration.fetch_add(1);
    gst_color_balance_value_changed(GST_COLOR_BALANCE(self), channel, value);
}

// Brings the pre-rendered picture up to date with the controls; streaming thread, `lock` held.
void RenderIfStale(SrcState& s, const vcam::DeviceConfig& config) {
    // The generation is read before the values. If a control changes in between, say from
    // generation 3 to 4, this picture may already show the new value but is recorded as 3, so the
    // next frame renders again and no change is lost.
    const unsigned gen = s.balanceGeneration.load();
    if (gen == s.renderedGeneration) return;
    s.renderedGeneration = gen;
    const int b = s.brightness.load(), c = s.contrast.load();
    // The plain picture gets its two colours already adjusted; the scene takes the raw control
    // values and adjusts its whole texture itself.
    const vcam::Colours colours{vcam::Adjust(config.colours.top, b, c), vcam::Adjust(config.colours.bottom, b, c)};
    if (s.raw) s.raw->Render(colours);
    if (s.scene) s.scene->Render(b, c);
    if (s.jpeg) {
        s.jpeg->Render(colours);
        // The cached encodings still show the old colours; create refills each slot when its turn
        // comes.
        for (vcam::BufferPtr& slot : s.jpegSlots) slot.reset();
    }
}

}  // namespace

namespace vcam {

// Makes one fixed structure per format and mode that go together, formats in the outer loop: two
// formats with three modes each, all offered, give six structures, the first format's three ahead.
// Earlier structures are preferred in negotiation, so the description's order matters. The caller
// owns the result, which is empty when nothing is offered.
GstCaps* BuildCaps(const DeviceConfig& config) {
    GstCaps* caps = gst_caps_new_empty();
    for (PixelFormat f : config.formats) {
        for (const Mode& m : config.modes) {
            if (!m.OfferedIn(f)) continue;
            GstStructure* s = nullptr;
            switch (f) {
                case PixelFormat::YUY2:
                case PixelFormat::NV12:
                case PixelFormat::BGR:
                    // The temporary string lives until the end of this statement, and
                    // gst_structure_new copies it, so the pointer does not outlast its text.
                    s = gst_structure_new(
                        "video/x-raw", "format", G_TYPE_STRING, std::string(FormatName(f)).c_str(), "width", G_TYPE_INT,
                        m.width, "height", G_TYPE_INT, m.height, "framerate", GST_TYPE_FRACTION, m.fpsNum, m.fpsDen,
                        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, "interlace-mode", G_TYPE_STRING, "progressive",
                        "colorimetry", G_TYPE_STRING, f == PixelFormat::BGR ? "sRGB" : "bt601", nullptr);
                    break;
                case PixelFormat::MJPEG:
                    s = gst_structure_new("image/jpeg", "width", G_TYPE_INT, m.width, "height", G_TYPE_INT, m.height,
                                          "framerate", GST_TYPE_FRACTION, m.fpsNum, m.fpsDen, "pixel-aspect-ratio",
                                          GST_TYPE_FRACTION, 1, 1, nullptr);
                    break;
                case PixelFormat::Opaque:
                    s = gst_structure_new(kOpaqueMediaType, "width", G_TYPE_INT, m.width, "height", G_TYPE_INT,
                                          m.height, "framerate", GST_TYPE_FRACTION, m.fpsNum, m.fpsDen, nullptr);
                    break;
            }
            // The caps take ownership of the structure, so it is not freed here.
            gst_caps_append_structure(caps, s);
        }
    }
    return caps;
}

// Ties a new element to a device and its stay, so that opening it uses exactly these objects
// instead of searching the description by id. `config` must not be null.
void BindSource(GstVemoraVcamSrc* src, std::shared_ptr<const DeviceConfig> config, std::shared_ptr<Plug> plug) {
    SrcState& s = State(src);
    std::lock_guard g(s.lock);
    // The id has to be read before `config` is moved from on the next line.
    s.deviceId = config->id;
    s.bound = std::move(config);
    s.boundPlug = std::move(plug);
}

}  // namespace vcam

static void gst_vemora_vcam_src_init(GstVemoraVcamSrc* self) {
    // Must come first: until this constructor has run, the private area is only zeroed bytes and
    // its mutexes and strings cannot be used.
    SrcState* s = new (gst_vemora_vcam_src_get_instance_private(self)) SrcState();
    struct Def {
        const char* label;
        int min, max;
    };
    // SetBalance and get_value find the controls by these exact labels, so a renamed label has to
    // change there too.
    for (Def d : {Def{"BRIGHTNESS", vcam::kBrightnessMin, vcam::kBrightnessMax},
                  Def{"CONTRAST", vcam::kContrastMin, vcam::kContrastMax}}) {
        auto* ch = GST_COLOR_BALANCE_CHANNEL(g_object_new(GST_TYPE_COLOR_BALANCE_CHANNEL, nullptr));
        // The channel frees its label with g_free, so it needs a heap copy and not the literal.
        ch->label = g_strdup(d.label);
        ch->min_value = d.min;
        ch->max_value = d.max;
        s->channels = g_list_append(s->channels, ch);
    }
    // A live source delivers no data in PAUSED and takes part in the pipeline's latency
    // calculation, which the LATENCY query answers.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    // Buffers carry running times, so the segment has to be in time rather than the base class's
    // default of bytes.
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    // Last on purpose: everything built above counts as done before another thread enters through
    // State.
    vcam::Published(self);
}

static void gst_vemora_vcam_src_finalize(GObject* object) {
    SrcState& s = State(object);
    // The last reference may go on any thread, after the others' last use through a GLib atomic that ThreadSanitizer
    // cannot see: taking the lock once orders this after every change the other threads made under it.
    { std::lock_guard g(s.lock); }
    // Drops the list's reference on each channel, then the list itself; this must precede the
    // destructor, which knows nothing of the raw GList pointer.
    g_list_free_full(s.channels, g_object_unref);
    // GObject releases the private memory without running destructors, so the strings, references
    // and pictures are let go here, before the parent finalizes.
    s.~SrcState();
    G_OBJECT_CLASS(gst_vemora_vcam_src_parent_class)->finalize(object);
}

static void gst_vemora_vcam_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = GST_VEMORA_VCAM_SRC(object);
    SrcState& s = State(self);
    switch (id) {
        case PROP_DEVICE: {
            // An open element keeps using `config`, so a new id would be reported by the property
            // while the old device went on streaming.
            if (GST_STATE(self) != GST_STATE_NULL) {
                GST_WARNING_OBJECT(self, "the device can only be changed in the NULL state");
                break;
            }
            std::lock_guard g(s.lock);
            const char* v = g_value_get_string(value);
            // A null string selects the default device.
            s.deviceId = v ? v : "vcam://0";
            // A different id cuts the tie made by BindSource, and the next lookup goes to the
            // description. Setting the id it already has keeps the bound device and its stay.
            if (s.bound && s.bound->id != s.deviceId) {
                s.bound.reset();
                s.boundPlug.reset();
            }
            break;
        }
        // Unlike the device, the controls may change in any state; the next frame picks them up.
        case PROP_BRIGHTNESS:
            SetBalance(self, "BRIGHTNESS", g_value_get_int(value));
            break;
        case PROP_CONTRAST:
            SetBalance(self, "CONTRAST", g_value_get_int(value));
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void gst_vemora_vcam_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    SrcState& s = State(object);
    switch (id) {
        case PROP_DEVICE: {
            std::lock_guard g(s.lock);
            g_value_set_string(value, s.deviceId.c_str());
            break;
        }
        case PROP_DEVICE_NAME: {
            std::shared_ptr<const vcam::DeviceConfig> c;
            {
                std::lock_guard g(s.lock);
                // Only the reference is taken under the lock; it keeps the configuration alive
                // while the name is read afterwards.
                c = s.CurrentConfig();
            }
            g_value_set_string(value, c && c->name ? c->name->c_str() : nullptr);
            break;
        }
        case PROP_BRIGHTNESS:
            g_value_set_int(value, s.brightness.load());
            break;
        case PROP_CONTRAST:
            g_value_set_int(value, s.contrast.load());
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// NULL -> READY opens the device: it must exist, may refuse to open, and is busy while another element has it.
static GstStateChangeReturn gst_vemora_vcam_src_change_state(GstElement* element, GstStateChange transition) {
    auto* self = GST_VEMORA_VCAM_SRC(element);
    SrcState& s = State(self);
    // The checks run from missing, through unplugged and refusing, to busy. The claim comes last,
    // so the earlier refusals leave nothing to undo.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        std::unique_lock g(s.lock);
        std::shared_ptr<const vcam::DeviceConfig> c = s.CurrentConfig();
        // The bound stay belongs to the bound configuration only; for any other configuration it
        // stays null and is looked up below.
        std::shared_ptr<vcam::Plug> plug = s.bound && c == s.bound ? s.boundPlug : nullptr;
        const std::string id = s.deviceId;
        // Released before any error is posted: a synchronous bus handler runs on this thread and
        // may read a property that takes the same lock.
        g.unlock();
        // An element opened by id takes the stay of the device its description line names now.
        if (c && !plug) plug = vcam::CurrentPlug(*c);
        if (!c) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Device '%s' does not exist.", id.c_str()),
                              ("no such virtual camera in the description"));
            return GST_STATE_CHANGE_FAILURE;
        }
        // `unplugged` comes with the configuration, while `out` belongs to the stay and is looked
        // at again for every frame in create.
        if (c->unplugged || (plug && plug->out)) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Device '%s' is not plugged in.", DisplayName(*c).c_str()),
                              ("%s has been unplugged", c->id.c_str()));
            return GST_STATE_CHANGE_FAILURE;
        }
        if (c->failBind || c->failOpen) {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                              ("Could not open device '%s' for reading.", DisplayName(*c).c_str()),
                              ("%s: the device is configured to fail opening", c->id.c_str()));
            return GST_STATE_CHANGE_FAILURE;
        }
        // A shared device skips the claim altogether, so it can be open in several elements at
        // once.
        if (!c->shared && !vcam::Openers::Get().Claim(c->id)) {
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Device '%s' is busy.", DisplayName(*c).c_str()),
                              ("%s is already open by another element", c->id.c_str()));
            return GST_STATE_CHANGE_FAILURE;
        }
        g.lock();
        s.config = c;
        s.plug = std::move(plug);
        // From here on the closing step knows that the entry in Openers belongs to this element.
        s.claimed = !c->shared;
        s.renderedGeneration = 0;
    }
    // On the way up the device is open before the parent acts, as set_caps and create need
    // `config`; on the way down the parent stops streaming first, and only then is the device
    // closed.
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_vemora_vcam_src_parent_class)->change_state(element, transition);
    // A failed open counts as closing too: the element stays in NULL, no READY->NULL follows, and
    // the claim would keep the device busy.
    const bool closing = transition == GST_STATE_CHANGE_READY_TO_NULL ||
                         (transition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE);
    if (closing) {
        std::lock_guard g(s.lock);
        // The id comes from `config`, so the release has to come before the reset below.
        if (s.claimed && s.config) vcam::Openers::Get().Release(s.config->id);
        s.claimed = false;
        s.config.reset();
        s.plug.reset();
    }
    return ret;
}

static GstCaps* gst_vemora_vcam_src_get_caps(GstBaseSrc* base, GstCaps* filter) {
    SrcState& s = State(base);
    std::shared_ptr<const vcam::DeviceConfig> c;
    {
        std::lock_guard g(s.lock);
        c = s.CurrentConfig();
    }
    // With no device found, the template's caps are the answer. Either branch yields a reference
    // owned here.
    GstCaps* caps = c ? vcam::BuildCaps(*c) : gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
    if (filter) {
        // FIRST keeps the order of the filter, so the asker's preference comes before the
        // device's.
        GstCaps* i = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = i;
    }
    return caps;
}

// A picture of another size than the caps: the raw picture and the encoder are made at the real size.
static void ApplySizeLie(SrcState& s, vcam::PixelFormat f, int capsW, int capsH) {
    // Starting from the caps' size means that a pair left as it is counts as no lie.
    int w = capsW, h = capsH;
    s.config->lies.RealSize(capsW, capsH, &w, &h);
    // The opaque buffer is a byte pattern without a picture, so it has no other size to show.
    s.realSizeDiffers = (w != capsW || h != capsH) && f != vcam::PixelFormat::Opaque;
    if (!s.realSizeDiffers) return;
    if (f == vcam::PixelFormat::MJPEG) {
        // Replaces the encoder that set_caps has just made at the caps' size, which is why this
        // function has to run after it.
        s.jpeg = std::make_unique<vcam::JpegEncoder>(w, h);
    } else {
        // With caps of 1280x720 and a real size of 640x480, realInfo describes 640x480, while
        // `info` stays at 1280x720 for the buffer pool.
        gst_video_info_set_format(&s.realInfo, GST_VIDEO_INFO_FORMAT(&s.info), static_cast<guint>(w),
                                  static_cast<guint>(h));
        s.raw = std::make_unique<vcam::RawPicture>(f, w, h);
    }
}

static gboolean gst_vemora_vcam_src_set_caps(GstBaseSrc* base, GstCaps* caps) {
    SrcState& s = State(base);
    std::lock_guard g(s.lock);
    // No device is open, so there is nothing to check the caps against.
    if (!s.config) return FALSE;
    vcam::CapsPtr allowed(vcam::BuildCaps(*s.config));
    // Being a subset is stricter than overlapping: caps lacking a field the device states, such as
    // pixel-aspect-ratio, would intersect but are refused here.
    if (!gst_caps_is_fixed(caps) || !gst_caps_is_subset(caps, allowed.get())) {
        GST_ERROR_OBJECT(base, "caps %" GST_PTR_FORMAT " are not offered by the device", caps);
        return FALSE;
    }
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0, n = 0, d = 1;
    gst_structure_get_int(st, "width", &w);
    gst_structure_get_int(st, "height", &h);
    gst_structure_get_fraction(st, "framerate", &n, &d);
    vcam::PixelFormat f;
    if (gst_structure_has_name(st, "image/jpeg")) {
        f = vcam::PixelFormat::MJPEG;
    } else if (gst_structure_has_name(st, vcam::kOpaqueMediaType)) {
        f = vcam::PixelFormat::Opaque;
    } else {
        // Besides checking the caps, this fills the layout that create maps its buffers with and
        // that sizes the pool.
        if (!gst_video_info_from_caps(&s.info, caps)) return FALSE;
        switch (GST_VIDEO_INFO_FORMAT(&s.info)) {
            case GST_VIDEO_FORMAT_YUY2:
                f = vcam::PixelFormat::YUY2;
                break;
            case GST_VIDEO_FORMAT_NV12:
                f = vcam::PixelFormat::NV12;
                break;
            case GST_VIDEO_FORMAT_BGR:
                f = vcam::PixelFormat::BGR;
                break;
            default:
                return FALSE;
        }
    }
    // Format, size and pictures change only from here on, so refused caps leave those of the
    // earlier negotiation in place.
    s.format = f;
    s.width = w;
    s.height = h;
    // Nanoseconds per frame, rounded down: 30/1 gives 33333333 and 30000/1001 gives 33366666.
    s.frameDuration = gst_util_uint64_scale_int(GST_SECOND, d, n);
    // create picks its path by which of these is set, so a raw picture left from earlier caps
    // would be taken ahead of a new encoder.
    s.raw.reset();
    s.jpeg.reset();
    s.opaque.reset();
    s.scene.reset();
    for (vcam::BufferPtr& slot : s.jpegSlots) slot.reset();
    // The scene serves raw formats and MJPEG alike; opaque frames have no picture and keep their
    // pattern.
    if (s.config->picture == vcam::Picture::Scene && f != vcam::PixelFormat::Opaque) {
        s.scene = std::make_unique<vcam::ScenePicture>(f, w, h);
    } else if (f == vcam::PixelFormat::MJPEG) {
        s.jpeg = std::make_unique<vcam::JpegEncoder>(w, h);
    } else if (f == vcam::PixelFormat::Opaque) {
        // Two bytes a pixel of a pattern no converter knows; one buffer shared by every frame.
        const gsize size = static_cast<gsize>(w) * h * 2;
        // At 1280x720 this is one block of 1843200 bytes, written once; create hands out copies
        // that refer to it.
        GstBuffer* b = gst_buffer_new_allocate(nullptr, size, nullptr);
        gst_buffer_memset(b, 0, 0x5a, size);
        s.opaque.reset(b);
    } else {
        s.raw = std::make_unique<vcam::RawPicture>(f, w, h);
    }
    ApplySizeLie(s, f, w, h);
    // The new pictures have not been rendered with the controls yet; 0 makes the next create do
    // it.
    s.renderedGeneration = 0;
    s.negotiated = true;
    GST_DEBUG_OBJECT(base, "streaming %" GST_PTR_FORMAT, caps);
    return TRUE;
}

// Our own pool: a video buffer pool whose hand-back and hand-out pass through one std::mutex. GStreamer
// recycles buffers through lock-free queues and futexes that ThreadSanitizer cannot see, so without this a
// consumer's last read of a frame (on its thread) and our next write into the same buffer look like a race.
struct GstVemoraVcamPool {
    GstVideoBufferPool parent;
};
struct GstVemoraVcamPoolClass {
    GstVideoBufferPoolClass parent;
};
G_DEFINE_TYPE(GstVemoraVcamPool, gst_vemora_vcam_pool, GST_TYPE_VIDEO_BUFFER_POOL)

static std::mutex& PoolHandoff() {
    // One mutex for all pools of the process. It protects no data: passing through it is its whole
    // purpose.
    static std::mutex m;
    return m;
}

static GstFlowReturn gst_vemora_vcam_pool_acquire(GstBufferPool* pool, GstBuffer** buffer,
                                                  GstBufferPoolAcquireParams* params) {
    GstFlowReturn r = GST_BUFFER_POOL_CLASS(gst_vemora_vcam_pool_parent_class)->acquire_buffer(pool, buffer, params);
    // Taken after the parent has handed out the buffer, so it follows the lock taken by whoever
    // gave that buffer back. Holding it during the parent's call could also deadlock: the call may
    // wait for a free buffer while release waits for the mutex.
    std::lock_guard g(PoolHandoff());
    return r;
}

static void gst_vemora_vcam_pool_release(GstBufferPool* pool, GstBuffer* buffer) {
    { std::lock_guard g(PoolHandoff()); }
    // The buffer is passed on only after the mutex has been taken and left; once in the queue,
    // another thread may already be acquiring it.
    GST_BUFFER_POOL_CLASS(gst_vemora_vcam_pool_parent_class)->release_buffer(pool, buffer);
}

static void gst_vemora_vcam_pool_init(GstVemoraVcamPool*) {}

static void gst_vemora_vcam_pool_class_init(GstVemoraVcamPoolClass* klass) {
    // Only these two steps differ; allocation and configuration remain those of the video buffer
    // pool.
    GST_BUFFER_POOL_CLASS(klass)->acquire_buffer = gst_vemora_vcam_pool_acquire;
    GST_BUFFER_POOL_CLASS(klass)->release_buffer = gst_vemora_vcam_pool_release;
}

// Raw frames come from a video buffer pool (ours, or downstream's when it offers one).
static gboolean gst_vemora_vcam_src_decide_allocation(GstBaseSrc* base, GstQuery* query) {
    SrcState& s = State(base);
    bool raw;
    GstVideoInfo info;
    {
        std::lock_guard g(s.lock);
        // Decided under the lock together with the copy of `info`, so both belong to the same
        // negotiation.
        raw = s.negotiated && (s.raw || (s.scene && s.scene->IsRaw()));
        info = s.info;
    }
    if (!raw) {
        while (gst_query_get_n_allocation_pools(query) > 0) gst_query_remove_nth_allocation_pool(query, 0);
        // Encoded and opaque frames are built around existing memory in create, so the pools
        // offered downstream have been dropped before the base class looks at the query.
        return GST_BASE_SRC_CLASS(gst_vemora_vcam_src_parent_class)->decide_allocation(base, query);
    }
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstBufferPool* pool = nullptr;
    // The size follows the caps. A minimum and maximum of 0 ask for no buffers up front and set no
    // upper limit.
    guint size = static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), min = 0, max = 0;
    const bool update = gst_query_get_n_allocation_pools(query) > 0;
    if (update) {
        guint qsize = 0;
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &qsize, &min, &max);
        // The larger size wins: a YUY2 frame of 1280x720 needs 1843200 bytes, and an offer of
        // 2000000 stays at 2000000.
        size = MAX(size, qsize);
    }
    // An offered entry may carry a size but no pool, in which case ours is used as well. ref_sink
    // turns the floating reference into one we own, like the one obtained from the query.
    if (!pool) pool = GST_BUFFER_POOL(gst_object_ref_sink(g_object_new(gst_vemora_vcam_pool_get_type(), nullptr)));
    // This is a copy owned here, until set_config takes it.
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    if (gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr))
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    // set_config consumes the structure even when it refuses it, so a second attempt needs a fresh
    // copy from the pool.
    if (!gst_buffer_pool_set_config(pool, config)) {
        // The pool wants changes (alignment, counts): take its proposal when it still fits the frame.
        config = gst_buffer_pool_get_config(pool);
        bool ok = gst_buffer_pool_config_validate_params(config, caps, size, min, max);
        if (ok)
            ok = gst_buffer_pool_set_config(pool, config);
        else
            gst_structure_free(config);
        if (!ok) {
            // Our reference is dropped on this way out too; FALSE then makes the negotiation fail.
            gst_object_unref(pool);
            return FALSE;
        }
    }
    // An offered entry is overwritten in place, as the base class takes the first one; otherwise
    // ours becomes the first.
    if (update)
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    else
        gst_query_add_allocation_pool(query, pool, size, min, max);
    // The query holds its own reference by now.
    gst_object_unref(pool);
    return TRUE;
}

static gboolean gst_vemora_vcam_src_query(GstBaseSrc* base, GstQuery* query) {
    // Reports a live source with one frame period as the minimum and four as the maximum: at 30
    // frames a second, about 33 ms and 133 ms.
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        SrcState& s = State(base);
        GstClockTime d;
        {
            std::lock_guard g(s.lock);
            d = s.negotiated ? s.frameDuration : GST_CLOCK_TIME_NONE;
        }
        // Before the caps are set no frame period is known, so the query fails rather than report
        // a made-up latency.
        if (!GST_CLOCK_TIME_IS_VALID(d)) return FALSE;
        // A frame is captured during one frame period, as a camera's would be.
        gst_query_set_latency(query, TRUE, d, d * 4);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_vemora_vcam_src_parent_class)->query(base, query);
}

static gboolean gst_vemora_vcam_src_start(GstBaseSrc* base) {
    SrcState& s = State(base);
    std::lock_guard g(s.lock);
    // Runs with the device already open, so this failure shows up when streaming starts and not
    // when the device is opened.
    if (s.config && s.config->failStart) {
        GST_ELEMENT_ERROR(base, RESOURCE, FAILED,
                          ("Could not start streaming from device '%s'.", DisplayName(*s.config).c_str()),
                          ("%s: the device is configured to fail on start", s.config->id.c_str()));
        return FALSE;
    }
    // Each start counts from 0 again and takes its time grid from its own first frame.
    s.frames = 0;
    s.nextTime = GST_CLOCK_TIME_NONE;
    s.liar.reset();
    // Left null for a device without lies, so create can skip that step with one test.
    if (s.config && s.config->lies.Any()) s.liar = std::make_unique<vcam::FrameLiar>(s.config->lies);
    return TRUE;
}

static gboolean gst_vemora_vcam_src_stop(GstBaseSrc* base) {
    SrcState& s = State(base);
    std::lock_guard g(s.lock);
    // The pictures go with the stream, but the device remains open: `config` and the claim last
    // until READY->NULL.
    s.negotiated = false;
    s.raw.reset();
    s.jpeg.reset();
    s.opaque.reset();
    s.scene.reset();
    for (vcam::BufferPtr& slot : s.jpegSlots) slot.reset();
    return TRUE;
}

static gboolean gst_vemora_vcam_src_unlock(GstBaseSrc* base) {
    SrcState& s = State(base);
    // Uses clockLock and not `lock`, which create holds while it renders, so a flush need not wait
    // for a frame to be finished.
    std::lock_guard g(s.clockLock);
    // The flag and the pending id are handled under one lock, so no flush slips through: either
    // WaitUntil sees the flag before it registers, or its id is found here and unscheduled.
    s.flushing = true;
    if (s.pendingWait) gst_clock_id_unschedule(s.pendingWait);
    return TRUE;
}

static gboolean gst_vemora_vcam_src_unlock_stop(GstBaseSrc* base) {
    SrcState& s = State(base);
    std::lock_guard g(s.clockLock);
    // Until this runs, WaitUntil refuses to wait at all.
    s.flushing = false;
    return TRUE;
}

// Waits on the pipeline clock until the running time `when`; false when interrupted by a flush.
static bool WaitUntil(GstVemoraVcamSrc* self, GstClock* clock, GstClockTime when) {
    SrcState& s = State(self);
    // `when` arrives as a time of the clock itself: create has added the base time to the frame's
    // running time.
    GstClockID id = gst_clock_new_single_shot_id(clock, when);
    {
        std::lock_guard g(s.clockLock);
        if (s.flushing) {
            gst_clock_id_unref(id);
            return false;
        }
        s.pendingWait = id;
    }
    // Waits without holding clockLock, or unlock could not get in to interrupt it. An id
    // unscheduled just before this call makes it return at once.
    const GstClockReturn r = gst_clock_id_wait(id, nullptr);
    {
        std::lock_guard g(s.clockLock);
        // Cleared before the reference is dropped, so unlock cannot reach an id that has been
        // freed.
        s.pendingWait = nullptr;
    }
    gst_clock_id_unref(id);
    // A time already past counts as reached; only an unscheduled wait does not.
    return r != GST_CLOCK_UNSCHEDULED;
}

// Streaming thread: one frame per period of the negotiated rate, timestamped with the running time at which it
// was "captured". Rendering happens only when a control changed; otherwise a raw frame is one copy and the
// counter stamp, and an MJPEG frame shares the memory of a pre-encoded one.
static GstFlowReturn gst_vemora_vcam_src_create(GstPushSrc* push, GstBuffer** out) {
    auto* self = GST_VEMORA_VCAM_SRC(push);
    SrcState& s = State(self);
    std::shared_ptr<const vcam::DeviceConfig> config;
    std::shared_ptr<vcam::Plug> plug;
    GstClockTime duration;
    uint64_t frame;
    GstClockTime next;
    vcam::PixelFormat format;
    {
        // Takes a snapshot so that the clock wait and the pool can be used without the lock; the
        // references keep the configuration and the stay alive meanwhile.
        std::lock_guard g(s.lock);
        if (!s.negotiated || !s.config) return GST_FLOW_NOT_NEGOTIATED;
        config = s.config;
        plug = s.plug;
        duration = s.frameDuration;
        frame = s.frames;
        next = s.nextTime;
        format = s.format;
    }
    // A negative unplugAfter sets no limit. With 10, frames 0 to 9 are delivered and the eleventh
    // call fails; with 0, the first one does.
    if ((config->unplugAfter >= 0 && frame >= static_cast<uint64_t>(config->unplugAfter)) || (plug && plug->out)) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Device '%s' has been disconnected.", DisplayName(*config).c_str()),
                          ("%s unplugged after %" G_GUINT64_FORMAT " frames", config->id.c_str(), frame));
        return GST_FLOW_ERROR;
    }

    GstClockTime pts;
    if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
        vcam::ClockPtr holder(clock);
        const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
        const GstClockTime now = gst_clock_get_time(clock);
        // Clock times are unsigned, so a clock still short of the base time would otherwise give a
        // huge running time.
        const GstClockTime running = now > base ? now - base : 0;
        // Downstream kept us longer than a frame: like a camera, skip the frames nobody took and stay on the
        // frame grid of the first one.
        if (!GST_CLOCK_TIME_IS_VALID(next))
            next = running + static_cast<GstClockTime>(config->firstFrameDelayMs) * GST_MSECOND;
        else if (next + duration < running)
            next += (running - next) / duration * duration;
        // The catch-up above moves in whole periods: with 40 ms a frame, `next` at 100 and the
        // running time at 190, it adds 90 / 40 = 2 periods and gives 180, which is past and needs
        // no wait. The timestamps then show a gap, while the frame number goes on without one.
        if (next > running && !WaitUntil(self, clock, base + next)) return GST_FLOW_FLUSHING;
        pts = next;
    } else {
        // Without a clock there is nothing to wait for: frames come as fast as they are taken,
        // stamped by their number.
        pts = frame * duration;
    }

    GstBuffer* buffer = nullptr;
    if (format != vcam::PixelFormat::MJPEG && format != vcam::PixelFormat::Opaque) {
        // Fetched before `lock` is taken, as acquiring may block until downstream gives a buffer
        // back.
        vcam::GstObjPtr<GstBufferPool> pool(gst_base_src_get_buffer_pool(GST_BASE_SRC(self)));
        if (pool) {
            GstFlowReturn r = gst_buffer_pool_acquire_buffer(pool.get(), &buffer, nullptr);
            if (r != GST_FLOW_OK) return r;
        }
    }

    std::lock_guard g(s.lock);
    // The lock was open during the wait, so the stream is checked again; a buffer already acquired
    // must go back to its pool.
    if (!s.negotiated) {
        if (buffer) gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
    }
    RenderIfStale(s, *config);
    if (s.raw && s.realSizeDiffers) {
        if (buffer) gst_buffer_unref(buffer);  // the pool's buffers have the caps' size
        // Makes its own buffer at the real size. The counter keeps the low 16 bits, so frame 65535
        // shows 65535 and frame 65536 shows 0.
        buffer = vcam::FrameLiar::RawFrame(*s.raw, s.realInfo, static_cast<uint32_t>(frame & 0xffffu));
        if (!buffer) {
            GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Could not map a frame buffer."), (nullptr));
            return GST_FLOW_ERROR;
        }
    } else if (s.raw || (s.scene && s.scene->IsRaw())) {
        // Without a pool, a plain buffer of the caps' frame size does.
        if (!buffer) buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&s.info), nullptr);
        GstVideoFrame vf;
        // Mapping as a video frame honours a video meta on the buffer, so the strides used below
        // may be wider than the default layout.
        if (!gst_video_frame_map(&vf, &s.info, buffer, GST_MAP_WRITE)) {
            gst_buffer_unref(buffer);
            GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Could not map a frame buffer."), (nullptr));
            return GST_FLOW_ERROR;
        }
        uint8_t* planes[2] = {static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0)), nullptr};
        int strides[2] = {GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0), 0};
        // Only NV12 has a second plane; for YUY2 and BGR the second entries stay null and 0.
        if (GST_VIDEO_FRAME_N_PLANES(&vf) > 1) {
            planes[1] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 1));
            strides[1] = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 1);
        }
        if (s.scene)
            s.scene->Write(planes, strides, frame);
        else
            s.raw->Write(planes, strides, static_cast<uint32_t>(frame & 0xffffu));
        // Has to come before the buffer goes downstream, which would otherwise receive it still
        // mapped for writing.
        gst_video_frame_unmap(&vf);
    } else if (s.scene) {
        // The bytes are shared with every element of this size; the buffer keeps them alive.
        std::shared_ptr<const std::vector<uint8_t>> bytes = s.scene->Jpeg(frame);
        // Nothing to give back here: MJPEG takes no buffer from a pool.
        if (!bytes) {
            GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Could not encode a JPEG frame."), (nullptr));
            return GST_FLOW_ERROR;
        }
        using Hold = std::shared_ptr<const std::vector<uint8_t>>;
        // A shared_ptr cannot travel as a plain user-data pointer, so a copy of it is put on the
        // heap and rides along with the memory.
        auto hold = std::make_unique<Hold>(bytes);
        // The buffer's last reference may go on any thread, under GLib's atomics: the hold is marked handed over.
        vcam::Published(hold.get());
        // No bytes are copied. READONLY keeps consumers from writing into data that other elements
        // also show; the const_cast merely fits the parameter's type.
        buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(bytes->data()),
                                             bytes->size(), 0, bytes->size(), hold.release(), [](gpointer p) {
                                                 vcam::Arrived(p);
                                                 // The temporary takes over the heap copy and deletes
                                                 // it at once, giving up this buffer's share of the
                                                 // bytes.
                                                 std::unique_ptr<Hold>(static_cast<Hold*>(p));
                                             });
    } else if (s.jpeg) {
        // Frames n and n + kJpegCycle use the same slot, so the counter in the picture runs from 0
        // to kJpegCycle - 1, and each slot is encoded once until a control changes.
        vcam::BufferPtr& slot = s.jpegSlots[frame % vcam::kJpegCycle];
        if (!slot) {
            std::vector<uint8_t> bytes = s.jpeg->Encode(static_cast<uint32_t>(frame % vcam::kJpegCycle));
            if (bytes.empty()) {
                GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Could not encode a JPEG frame."), (nullptr));
                return GST_FLOW_ERROR;
            }
            // The vector ends with this block, so the slot keeps its own copy of the bytes.
            slot.reset(gst_buffer_new_memdup(bytes.data(), bytes.size()));
        }
        buffer = gst_buffer_copy(slot.get());  // shares the encoded memory
    } else if (s.opaque) {
        // Each frame needs a GstBuffer of its own, as the timestamps set below would otherwise
        // land on the one kept for later frames.
        buffer = gst_buffer_copy(s.opaque.get());
    } else {
        return GST_FLOW_NOT_NEGOTIATED;
    }
    // Comes before the timestamps, since Apply may return another buffer; they are then set on the
    // one that is really sent.
    if (s.liar) buffer = s.liar->Apply(buffer, s.format == vcam::PixelFormat::MJPEG);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = duration;
    GST_BUFFER_OFFSET(buffer) = frame;
    GST_BUFFER_OFFSET_END(buffer) = frame + 1;
    // The first frame after each start has no predecessor, and the flag tells downstream so.
    if (frame == 0) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    // Count and time advance only once a frame has succeeded; the early returns above leave both
    // as they were.
    s.frames = frame + 1;
    // Counted from the planned time and not from the moment of delivery, so small delays do not
    // add up.
    s.nextTime = pts + duration;
    *out = buffer;
    return GST_FLOW_OK;
}

static const GList* gst_vemora_vcam_src_list_channels(GstColorBalance* balance) {
    // The list stays the element's property; callers must neither change nor free it.
    return State(balance).channels;
}

static void gst_vemora_vcam_src_set_value(GstColorBalance* balance, GstColorBalanceChannel* channel, gint value) {
    // The channel is matched by its label, so SetBalance works on the element's own channel and
    // its limits.
    SetBalance(GST_VEMORA_VCAM_SRC(balance), channel->label, value);
}

static gint gst_vemora_vcam_src_get_value(GstColorBalance* balance, GstColorBalanceChannel* channel) {
    SrcState& s = State(balance);
    if (g_strcmp0(channel->label, "BRIGHTNESS") == 0) return s.brightness.load();
    if (g_strcmp0(channel->label, "CONTRAST") == 0) return s.contrast.load();
    // An unknown label reads as 0, just as setting one has no effect.
    return 0;
}

static GstColorBalanceType gst_vemora_vcam_src_get_balance_type(GstColorBalance*) {
    // Presents the controls as the device's own, although they are applied when the picture is
    // rendered.
    return GST_COLOR_BALANCE_HARDWARE;
}

static void gst_vemora_vcam_src_balance_init(GstColorBalanceInterface* iface) {
    iface->list_channels = gst_vemora_vcam_src_list_channels;
    iface->set_value = gst_vemora_vcam_src_set_value;
    iface->get_value = gst_vemora_vcam_src_get_value;
    iface->get_balance_type = gst_vemora_vcam_src_get_balance_type;
}

static void gst_vemora_vcam_src_class_init(GstVemoraVcamSrcClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);

    // Undoes by hand what init built by hand; the two have to be kept in step.
    object->finalize = gst_vemora_vcam_src_finalize;
    object->set_property = gst_vemora_vcam_src_set_property;
    object->get_property = gst_vemora_vcam_src_get_property;
    g_object_class_install_property(
        object, PROP_DEVICE,
        g_param_spec_string("device", "Device", "Stable id of the virtual camera, vcam://N (N from 0)", "vcam://0",
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    // Read-only, so the setter has no case for it.
    g_object_class_install_property(
        object, PROP_DEVICE_NAME,
        g_param_spec_string("device-name", "Device name", "Display name of the device (NULL when it has none)", nullptr,
                            static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    // Takes its limits from the same constants as the channel in init, so both ways of setting the
    // control agree on the range.
    g_object_class_install_property(
        object, PROP_BRIGHTNESS,
        g_param_spec_int("brightness", "Brightness", "Offset added to R, G and B of the picture", vcam::kBrightnessMin,
                         vcam::kBrightnessMax, vcam::kBrightnessDefault,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        object, PROP_CONTRAST,
        g_param_spec_int("contrast", "Contrast", "Percentage of the distance from 128 kept", vcam::kContrastMin,
                         vcam::kContrastMax, vcam::kContrastDefault,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_set_static_metadata(element, "Vemora virtual camera", "Source/Video",
                                          "A configurable test camera with a known picture", "Vemora");
    // The base class creates its source pad from the template named "src", so it must be
    // registered here.
    gst_element_class_add_static_pad_template(element, &kSrcTemplate);
    // Wraps the parent's handler rather than replacing it: opening and closing the device are
    // placed around its call.
    element->change_state = gst_vemora_vcam_src_change_state;

    base->get_caps = gst_vemora_vcam_src_get_caps;
    base->set_caps = gst_vemora_vcam_src_set_caps;
    base->decide_allocation = gst_vemora_vcam_src_decide_allocation;
    base->query = gst_vemora_vcam_src_query;
    base->start = gst_vemora_vcam_src_start;
    base->stop = gst_vemora_vcam_src_stop;
    // Called from another thread to get create out of its clock wait; unlock_stop makes waiting
    // possible again afterwards.
    base->unlock = gst_vemora_vcam_src_unlock;
    base->unlock_stop = gst_vemora_vcam_src_unlock_stop;
    // The push source calls this in a loop on the streaming thread, which sets the pace of the
    // whole element.
    push->create = gst_vemora_vcam_src_create;
}

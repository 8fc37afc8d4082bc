// The user-space V4L2 driver's formats, sizes and rates (UVC's choices), its one input, and crop.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "device_state.h"

namespace fakev4l2 {

namespace {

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

}  // namespace

int FormatIoctl(IoctlCall& call, unsigned long request, void* arg) {
    State& s = call.s;
    OpenFile& file = call.file;
    Instance& in = call.in;
    const Device& d = in.described;
    switch (request) {
        case VIDIOC_ENUM_FMT: {
            auto& f = *static_cast<v4l2_fmtdesc*>(arg);
            if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f.index >= d.formats.size()) return EINVAL;
            const Pixel p = d.formats[f.index].pixel;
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
            if (!Acquire(s, in, file) || !in.buffers.empty()) {
                Log(s, d.node, "S_FMT EBUSY");
                return EBUSY;
            }
            in.pixel = fmt->pixel;
            in.width = f.fmt.pix.width;
            in.height = f.fmt.pix.height;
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
            if (!Acquire(s, in, file)) return EBUSY;
            return *static_cast<int*>(arg) == 0 ? 0 : EINVAL;
        case VIDIOC_CROPCAP: {
            auto& c = *static_cast<v4l2_cropcap*>(arg);
            // The core maps the multi-planar type to the single-planar one before asking the driver.
            if (c.type != V4L2_BUF_TYPE_VIDEO_CAPTURE && c.type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return EINVAL;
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
        default:
            return kNotMine;
    }
}

}  // namespace fakev4l2

// The virtual camera's source element ("vemoravcamsrc") and the caps a described device offers.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <memory>

#include "description.h"
#include "hotplug.h"

G_BEGIN_DECLS
#define GST_TYPE_VEMORA_VCAM_SRC (gst_vemora_vcam_src_get_type())
G_DECLARE_FINAL_TYPE(GstVemoraVcamSrc, gst_vemora_vcam_src, GST, VEMORA_VCAM_SRC, GstPushSrc)
G_END_DECLS

GST_DEBUG_CATEGORY_EXTERN(vemora_vcam_debug);

namespace vcam {

inline constexpr const char* kElementName = "vemoravcamsrc";
inline constexpr const char* kProviderName = "vemoravcamdeviceprovider";
inline constexpr const char* kPluginName = "vemoravcam";
inline constexpr const char* kOpaqueMediaType = "video/x-vemora-opaque";

// Every format in every mode, in the description's order: exactly what the element can produce.
GstCaps* BuildCaps(const DeviceConfig& config);

// Ties an element to the device it was created for and that device's stay (element in the NULL state).
void BindSource(GstVemoraVcamSrc* src, std::shared_ptr<const DeviceConfig> config, std::shared_ptr<Plug> plug);

}  // namespace vcam

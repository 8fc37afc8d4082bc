// Types of the virtual camera's device provider and its devices.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS
#define GST_TYPE_VEMORA_VCAM_DEVICE (gst_vemora_vcam_device_get_type())
G_DECLARE_FINAL_TYPE(GstVemoraVcamDevice, gst_vemora_vcam_device, GST, VEMORA_VCAM_DEVICE, GstDevice)
#define GST_TYPE_VEMORA_VCAM_PROVIDER (gst_vemora_vcam_provider_get_type())
G_DECLARE_FINAL_TYPE(GstVemoraVcamProvider, gst_vemora_vcam_provider, GST, VEMORA_VCAM_PROVIDER, GstDeviceProvider)
G_END_DECLS

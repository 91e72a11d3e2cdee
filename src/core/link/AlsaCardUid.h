#pragma once
// The UID by which the audio layer names the ALSA card of a USB audio device. Discovery
// announces it in "rawDeviceAdded"; every audio backend that sees ALSA cards (PipeWire's
// api.alsa.card property, direct ALSA) forms the same text from the card, so the main
// window can find the interface's audio device by identifier.
//
// Form: "alsa:" followed by the card's id (/sys/class/sound/cardN/id, e.g. "K5Pro").
#include <string>

namespace k5 {

// `sysRoot` is the sysfs mount point ("/sys" outside tests). "" when the card has no id.
std::string alsaCardUid(int cardIndex, const std::string& sysRoot = "/sys");

// The ALSA card carried by the USB device whose sysfs directory is `usbDeviceDir`
// (e.g. /sys/bus/usb/devices/1-2): the first "<dir>/<dir-name>:*/sound/cardN". -1 when none.
int alsaCardOfUsbDevice(const std::string& usbDeviceDir);

}  // namespace k5

#pragma once
// Names the PipeWire backend gives its loopback nodes and the node properties by which it
// recognises them again (also across a reconnection, and by the tests).
#include "engine/backends/sim/SimAudioHardware.h"  // kLoopbackDeviceUid

namespace k5 {

inline constexpr const char* kLoopbackUid = kLoopbackDeviceUid;
// Applications play into the sink (pw-play --target "ZEL Nova Device_UID") ...
inline constexpr const char* kLoopbackNodeSink = "ZEL Nova Device_UID";
// ... and record from the source (pw-record --target "ZEL Nova Device_UID.source").
inline constexpr const char* kLoopbackNodeSource = "ZEL Nova Device_UID.source";
inline constexpr const char* kLoopbackDescription = "ZEL Nova Device";

// A node carrying kPropDeviceUid belongs to the device of that UID.
inline constexpr const char* kPropDeviceUid = "zel.device.uid";
// Which side of the loopback device a node is: kRoleCapture, the engine captures its
// monitor ports; kRolePlayback, the engine plays into its input ports.
inline constexpr const char* kPropLoopbackRole = "zel.loopback.role";
inline constexpr const char* kRoleCapture = "capture";
inline constexpr const char* kRolePlayback = "playback";

// The program's filters (one per device) share this node group, so the graph runs them,
// and the devices they are linked to, from one driver: the loopback device then follows
// the interface's clock and the routes between them do not drift.
inline constexpr const char* kFilterGroup = "k5-pro-controller";

}  // namespace k5

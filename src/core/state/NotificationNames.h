#pragma once
// Names of the notifications by which the parts of the panel tell each other about changes.
// The poster of a name owns it and its payload.
namespace k5::notes {

// device discovery; userInfo "uid": std::string, the interface's audio-device UID
inline constexpr const char* rawDeviceAdded = "rawDeviceAdded";
// device discovery; no payload
inline constexpr const char* rawDeviceRemoved = "rawDeviceRemoved";
// device discovery: a unit is present that this user may not open; no payload
inline constexpr const char* deviceInaccessible = "deviceInaccessible";
// main window, after the connect check has passed; no payload
inline constexpr const char* panelReady = "initFinish";
// sample-rate menu, container after a settings import, audio device manager (posted on the
// audio system's listener thread by the latter); no payload
inline constexpr const char* sampleRateShown = "changeSampeRate";
// container poll, after a late serial-number read; no payload
inline constexpr const char* serialNumberRead = "deviceNameGet";
// settings import; no payload
inline constexpr const char* settingsImported = "entranceFileSuccesName";
// grid crosspoints and route chips; object: std::map<std::string, long long> "row", "col"
inline constexpr const char* mouseEnteredChannelLabel = "mouseEnteredChannelLabel";
inline constexpr const char* mouseExitedChannelLabel = "mouseExitedChannelLabel";
// channel boxes; object: long long, the column number
inline constexpr const char* mouseEnteredColChannelLabel = "mouseEnteredColChannelLabel";
inline constexpr const char* mouseExitedColChannelLabel = "mouseExitedColChannelLabel";
// view toggle of the upper middle area; no payload
inline constexpr const char* leftBtnClickName = "leftBtnClickName";
inline constexpr const char* rightBtnClickName = "rightBtnClickName";
// DSP knob and slider controls
inline constexpr const char* knobWheel = "CircleWheelNotifyName";
inline constexpr const char* sliderWheel = "sliderWheelNotifyName";
// audio hardware layer, delivered on the main queue; userInfo "addedDevices",
// "removedDevices": lists of audio devices
inline constexpr const char* deviceListChanged = "deviceListChanged";
// main program to the login helper, over the session bus; object: the program's id
inline constexpr const char* terminateLoginHelper = "TerminateAppHelperNotificationName";

}  // namespace k5::notes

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
inline constexpr const char* initFinish = "initFinish";
// sample-rate menu, container after a settings import, audio device manager (posted on the
// audio system's listener thread by the latter); no payload
inline constexpr const char* changeSampeRate = "changeSampeRate";
// container poll, after a late serial-number read; no payload
inline constexpr const char* deviceNameGet = "deviceNameGet";
// settings import; no payload
inline constexpr const char* entranceFileSuccesName = "entranceFileSuccesName";
// grid crosspoints; object: std::map<std::string, long long> with "row" and "col"
inline constexpr const char* gridViewBtnIsOnName = "gridViewBtnIsOnName";
// routing model; object: long long, the source row number
inline constexpr const char* indexQuoteAdditionName = "indexQuoteAdditionName";
inline constexpr const char* indexQuoteSubtractionName = "indexQuoteSubtractionName";
// route drag-and-drop and route chips; object: std::map<std::string, long long> "row", "col"
inline constexpr const char* dropZoneAddDragName = "dropZoneAddDragName";
inline constexpr const char* dropZoneRemoveDragName = "dropZoneRemoveDragName";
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
inline constexpr const char* CircleWheelNotifyName = "CircleWheelNotifyName";
inline constexpr const char* sliderWheelNotifyName = "sliderWheelNotifyName";
// audio hardware layer, delivered on the main queue; userInfo "addedDevices",
// "removedDevices": lists of audio devices
inline constexpr const char* deviceListChanged = "deviceListChanged";
// main program to the login helper, over the session bus; object: the program's id
inline constexpr const char* TerminateAppHelperNotificationName = "TerminateAppHelperNotificationName";

}  // namespace k5::notes

#pragma once
// A one-line description of what the panel shows, for scripts and end-to-end tests that
// drive the real program: `k5-pro-controller --trace-state` prints it on standard output
// each time it changes. It reads the widgets, so it says what a user would see.
#include <string>

namespace k5::ui {

class AppDelegate;

// "not-connected: <label text>" while the not-connected view is up, else
// "matrix mode=2 routing=on mic-gain=33 inst-gain=0 hp-volume=70 line-volume=70
//  mic-48v=0 mic-mute=0 inst-48v=0 inst-mute=0 hp-mute=0 hp-hi=0 line-mute=0".
std::string describePanel(const AppDelegate& app);

}  // namespace k5::ui

#pragma once
// Where the running panel answers on the session bus: its program name (also the
// single-instance name), this object path and interface. Shared by the panel and k5ctl.
namespace k5::service {

inline constexpr const char* kObjectPath = "/com/zel/zelNova/k5pluspro/Session";
inline constexpr const char* kInterface = "com.zel.zelNova.k5pluspro.Session";
// Errors besides org.freedesktop.DBus.Error.InvalidArgs (a channel, mode or gain out of range).
inline constexpr const char* kUnavailableError = "com.zel.zelNova.k5pluspro.Error.Unavailable";

}  // namespace k5::service

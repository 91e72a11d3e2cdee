#pragma once
// Inside the PipeWire backend: its records of the graph, the per-device filter and the
// connection state shared by PipeWireGraph.cpp (what runs on PipeWire's loop and data
// threads) and PipeWireAudioHardware.cpp (the layer's operations). Not for other code.
#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/utils/json.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/IoClientSet.h"
#include "engine/backends/pipewire/PipeWireAudioHardware.h"

namespace k5 {
namespace pwdetail {

inline std::optional<long> parseLong(const std::string& s, int base = 10) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, base);
  if (errno != 0 || end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

inline std::string propOf(const std::map<std::string, std::string>& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

inline std::map<std::string, std::string> toMap(const spa_dict* dict) {
  std::map<std::string, std::string> out;
  if (!dict) return out;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) out[item->key] = item->value;
  }
  return out;
}

// "0x3a5e" (or "14942") → 0x3A5E.
inline std::optional<std::uint16_t> usbId(const std::string& text) {
  auto v = parseLong(text, 0);
  if (!v || *v < 0 || *v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// The node name in a default-device metadata value: {"name":"..."}.
inline std::string nameFromJson(const char* value) {
  if (!value) return {};
  spa_json it[2];
  char key[64];
  char name[512];
  spa_json_init(&it[0], value, std::strlen(value));
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
  while (spa_json_get_string(&it[1], key, sizeof(key)) > 0) {
    if (std::strcmp(key, "name") == 0) {
      if (spa_json_get_string(&it[1], name, sizeof(name)) > 0) return name;
      return {};
    }
    const char* skip;
    if (spa_json_next(&it[1], &skip) <= 0) break;
  }
  return {};
}

inline std::string jsonQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace pwdetail

// ---------------------------------------------------------------------------------------
// One device as the layer sees it. Strings are fixed at creation; what the data thread or
// property readers need crosses as atomics.
struct PwDevice {
  AudioObjectID id = 0;
  std::string uid, modelUID, name;
  TransportType transport = TransportType::unknown;

  std::atomic<bool> removed{false};
  std::atomic<std::uint32_t> inChannels{0}, outChannels{0};
  std::atomic<std::uint32_t> safetyIn{0}, safetyOut{0};
  IoClientSet<PipeWireAudioHardware::kMaxClientsPerDevice> clients;
  std::atomic<std::uint64_t> cycles{0}, frames{0}, oversized{0}, skipped{0};
  std::atomic<double> slowest{0.0};
  std::atomic<std::uint32_t> driver{0};
  std::atomic<std::uint32_t> quantum{0};
  std::atomic<double> rateDiff{1.0};
  std::atomic<std::uint32_t> links{0};

  // Loop thread only.
  std::vector<std::uint32_t> nodes;  // PipeWire node ids, in arrival order
  struct Filter* filter = nullptr;
};

struct NodeRec {
  PipeWireAudioHardware::Impl* impl = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook hook{};
  bool haveInfo = false;
  std::map<std::string, std::string> props;
  AudioObjectID device = 0;
  bool capture = false;         // its output ports are device inputs
  bool captureMonitor = false;  // ... and those are monitor ports
  bool playback = false;        // its input ports are device outputs
  std::uint32_t channels = 0;
};

struct PortRec {
  std::uint32_t id = 0, node = 0;
  bool out = false, monitor = false;
  long index = 0;
  std::string name;
};

struct LinkRec {
  pw_proxy* proxy = nullptr;
  std::uint32_t outPort = 0, inPort = 0;
};

struct Filter {
  PipeWireAudioHardware::Impl* impl = nullptr;
  PwDevice* dev = nullptr;
  pw_filter* filter = nullptr;
  spa_hook hook{};
  std::uint32_t nIn = 0, nOut = 0;
  std::array<void*, PipeWireAudioHardware::kMaxChannels> inPorts{}, outPorts{};
  std::array<const float*, PipeWireAudioHardware::kMaxChannels> inPtr{};
  std::array<float*, PipeWireAudioHardware::kMaxChannels> outPtr{};
  std::vector<float> silence;  // kMaxFrames zeros for a port without a buffer
  std::vector<float> trash;    // nOut × kMaxFrames for outputs without a buffer
  // Data thread only: the position the next cycle carries, and the driver it was taken
  // from (a new driver's count is taken as it is: filters the same driver runs then count
  // alike).
  std::uint64_t sampleTime = 0;
  std::uint32_t driver = SPA_ID_INVALID;
  std::vector<LinkRec> links;    // loop thread only
};

// A key of the "settings" or "default" metadata as the daemon last told (or as this
// backend last wrote it).
struct MetadataValue {
  std::string type, value;
};
using MetadataValues = std::map<std::string, MetadataValue>;

// A desktop setting this backend changed: what it wrote and what the key held before,
// to be put back. Loop thread only.
struct DesktopSetting {
  DesktopSetting(const char* metadata_, const char* key_, const char* unsetValue_,
                 std::string (*meaning_)(const std::string&))
      : metadata(metadata_), key(key_), unsetValue(unsetValue_), meaning(meaning_) {}
  const char* metadata;  // "settings" or "default"
  const char* key;
  // What a key left unset by the desktop gets back: nullptr, the key is removed.
  const char* unsetValue;
  // How two values compare: the rate they force, the node they name.
  std::string (*meaning)(const std::string& value);
  bool changed = false;
  std::string ours;                     // the meaning of what was written
  std::optional<MetadataValue> before;  // nothing: the key was not set
};

struct Listener {
  AudioObjectID id;
  PropertyAddress address;
  AudioHardware::ListenerProc proc;
  void* context;
};

// ---------------------------------------------------------------------------------------
struct PipeWireAudioHardware::Impl {
  PipeWireAudioHardware* owner = nullptr;
  PipeWireConfig config;
  ThreadTaskQueue queue;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook coreHook{};
  pw_registry* registry = nullptr;
  spa_hook registryHook{};
  pw_metadata* settings = nullptr;
  spa_hook settingsHook{};
  pw_metadata* defaults = nullptr;
  spa_hook defaultsHook{};
  std::vector<pw_proxy*> loopbackNodes;
  spa_source* flushTimer = nullptr;
  spa_source* reconnectTimer = nullptr;
  spa_source* lostEvent = nullptr;
  int syncSeq = 0;
  std::atomic<bool> synced{false};
  std::atomic<bool> connected{false};

  // Loop-thread state (also read under `mutex` from other threads).
  std::mutex mutex;
  std::map<std::uint32_t, std::unique_ptr<NodeRec>> nodes;
  std::map<std::uint32_t, PortRec> ports;
  std::map<std::uint32_t, std::map<std::string, std::string>> pwDevices;
  std::map<std::string, AudioObjectID> byKey;  // live devices by grouping key
  std::vector<std::unique_ptr<PwDevice>> owned;
  std::array<std::atomic<PwDevice*>, kMaxDevices> table{};
  AudioObjectID nextId = 1;
  std::vector<AudioObjectID> pendingAdded, pendingRemoved;
  std::vector<Listener> listeners;
  std::string defaultSink;

  // The desktop's settings (loop thread only): the metadata's core keys as last heard,
  // the settings this backend changed, and the devices each change is made for (undone
  // when the last of them leaves; `...Tied` false: when the backend goes).
  MetadataValues settingsNow, defaultsNow;
  DesktopSetting forcedRate{"settings", "clock.force-rate", "0", &rateMeaning};
  DesktopSetting configuredSink{"default", "default.configured.audio.sink", nullptr, &nodeMeaning};
  DesktopSetting currentSink{"default", "default.audio.sink", nullptr, &nodeMeaning};
  std::vector<AudioObjectID> rateHolders, outputHolders;
  bool rateTied = false, outputTied = false;
  bool disconnecting = false;  // devices removed by disconnectCore are not leaving

  std::atomic<std::uint32_t> clockRate{48000}, forceRate{0}, clockQuantum{1024}, forceQuantum{0};
  std::atomic<double> announcedRate{0.0};

  PwDevice* dev(AudioObjectID id) const {
    if (id == 0 || id >= kMaxDevices) return nullptr;
    PwDevice* d = table[id].load(std::memory_order_acquire);
    return d && !d->removed.load(std::memory_order_acquire) ? d : nullptr;
  }
  PwDevice* devAny(AudioObjectID id) const {
    if (id == 0 || id >= kMaxDevices) return nullptr;
    return table[id].load(std::memory_order_acquire);
  }

  double nominalRate() const {
    std::uint32_t f = forceRate.load();
    return static_cast<double>(f ? f : clockRate.load());
  }

  // --- connection ------------------------------------------------------------------------
  bool connectCore(std::string* error);
  void disconnectCore();
  void createLoopback();
  void scheduleFlush();
  void flush();
  void onConnectionLost();

  // --- registry --------------------------------------------------------------------------
  void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemove(std::uint32_t id);
  void onNodeInfo(NodeRec* node, const pw_node_info* info);
  void attachNode(NodeRec* node);
  void detachNode(NodeRec* node);
  PwDevice* newDevice(const std::string& key, const NodeRec& first);
  void removeDevice(PwDevice* d);
  void recount(PwDevice* d);
  std::vector<std::uint32_t> devicePorts(const PwDevice* d, bool capture);
  std::vector<const PortRec*> portsOf(const NodeRec& n, bool capture);
  std::vector<std::uint32_t> filterPorts(const Filter* f, bool in);
  void ensureLinks(PwDevice* d);
  void destroyFilter(PwDevice* d);
  bool makeFilter(PwDevice* d);

  // --- metadata --------------------------------------------------------------------------
  void onSetting(const char* key, const char* value);
  void notifyRateListeners();

  // --- the desktop's settings (loop locked) ------------------------------------------------
  static std::string rateMeaning(const std::string& value);
  static std::string nodeMeaning(const std::string& value);
  pw_metadata* metadataOf(const DesktopSetting& s) const;
  MetadataValues& valuesOf(const DesktopSetting& s);
  // Writes `value` to the setting's key, remembering what it held unless that is what this
  // backend wrote before. `leftover`: a meaning that counts as nothing when found there
  // (the loopback's own sink, left by a run that did not put the default back).
  bool changeSetting(DesktopSetting& s, const char* type, const std::string& value, const std::string& leftover = {});
  // Puts the key's earlier value back when it still holds ours.
  void restoreSetting(DesktopSetting& s);
  void restoreRate();
  void restoreOutput();
  // Device `id` left: the changes made for it alone are undone.
  void holderLeft(AudioObjectID id);
  // Waits (loop locked, up to `seconds`) until the daemon has handled what was sent so far.
  bool roundTrip(double seconds);

  static void processFilter(void* data, spa_io_position* position);
  static void onFlushTimer(void* data, std::uint64_t expirations);
  static void onLostEvent(void* data, std::uint64_t count);
  static int onDataThreadStart(spa_loop* loop, bool async, std::uint32_t seq, const void* data, std::size_t size,
                               void* user);
  static void onReconnectTimer(void* data, std::uint64_t expirations);
};

}  // namespace k5

// Time of a settings import against the number of members of the file: a crafted file
// with many "channel…" names (each one a stored value) must not take the panel down.
// Prints CSV: members, file bytes, seconds, and the store writes the import made.
//
//   settings_import_bench [largest]      (default 100000; also 1/10 and 1/100 of it)
#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"
#include "dsp/SettingsFile.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const long largest = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100000;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "k5-settings-import-bench";
  std::filesystem::create_directories(dir);
  k5::DeviceState state;
  state.deviceName = "K5 Pro";
  k5::setDiagnosticStream(nullptr);  // the CSV alone on standard output

  std::printf("members,file_bytes,seconds,store_writes\n");
  for (long members : {largest / 100, largest / 10, largest}) {
    if (members < 1) continue;
    const std::string store = (dir / ("store-" + std::to_string(members) + ".conf")).string();
    std::filesystem::remove(store);
    k5::SettingsStore::useFile(store);

    nlohmann::json j = {{"name", "K5 Pro"}};
    for (long i = 0; i < members; ++i) j["channelName" + std::to_string(i)] = "pair " + std::to_string(i);
    const std::string text = j.dump();
    const std::string file = (dir / "big.zel").string();
    if (!k5::SettingsFile(state).encryptFile(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, file)) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
    const auto writesBefore = k5::SettingsStore::shared().writeCount();
    const auto t0 = Clock::now();
    const auto r = k5::SettingsFile(state).importFile(file);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.applied) {
      std::fprintf(stderr, "the import was refused\n");
      return 1;
    }
    std::printf("%ld,%lld,%.3f,%llu\n", members, static_cast<long long>(std::filesystem::file_size(file)), seconds,
                static_cast<unsigned long long>(k5::SettingsStore::shared().writeCount() - writesBefore));
    std::fflush(stdout);
  }
  k5::SettingsStore::useFile("");
  std::filesystem::remove_all(dir);
  return 0;
}

#pragma once
// Pieces shared by k5ctl's dsp, preset and settings commands.
#include <cstdio>
#include <string>
#include <vector>

#include "Cli.h"

namespace k5ctl {

// Finds the unit (or the emulated one with --demo) for commands that need it only in some
// of their subcommands; prints the standard message and returns false when there is none.
bool connectDevice(Context& ctx);

// Collects the core's diagnostic lines while it lives, so that a command can show the
// fixed messages of a file operation as its own output. Restores the usual destination.
class DiagCapture {
 public:
  explicit DiagCapture(const Context& ctx);
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;
  // The lines so far, without the multi-line setting dumps.
  std::vector<std::string> lines();

 private:
  const Context& ctx_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* stream_ = nullptr;
};

// Prints captured lines: to standard error when `failed`, else to standard output
// (both only outside --json).
void printLines(const Context& ctx, const std::vector<std::string>& lines, bool failed);

// Fails with the core's own line about the failure as the message (the first or the last
// captured line, or `fallback` when there is none); the other captured lines go to
// standard error before it, so that no line is printed twice.
enum class Reason { firstLine, lastLine };
int failWithLines(const Context& ctx, int status, const std::vector<std::string>& lines, Reason which,
                  const std::string& fallback);

// A command with subcommands ("dsp read", "preset list"): takes "--json" from anywhere in
// `args`, runs the subcommand named first with the rest, or fails with `usage`.
struct SubCommand {
  const char* name;
  int (*run)(Context& ctx, const std::vector<std::string>& args);
};
int runSubCommand(Context& ctx, const std::vector<std::string>& args, const std::vector<SubCommand>& subs,
                  const char* usage);

// A preset argument: a name in the library ("warm" → <library>/warm.dsp5pro), or a path
// when it holds a '/' or ends in ".dsp5pro". The built-in preset's name gives its resource.
std::string presetPath(const std::string& nameOrPath);

// Reads and applies a preset to the device (the preset list's "choose"). Returns an exit
// status and fills `message`.
int applyPreset(Context& ctx, const std::string& nameOrPath);

}  // namespace k5ctl

/*
 * Writes diagnostic text to stdout, or to the stream set by setDiagnosticStream, flushing after
 * each call; a null stream drops all output.
 */
#include "core/util/Diagnostics.h"

#include <cstdarg>
#include <cstdio>

namespace k5 {

namespace {
std::FILE* g_stream = stdout;
bool g_streamSet = false;
// The flag keeps an explicit nullptr (silence) apart from never having been set.
std::FILE* stream() { return g_streamSet ? g_stream : stdout; }
}  // namespace

void setDiagnosticStream(std::FILE* s) {
  g_stream = s;
  g_streamSet = true;
}

void diagLine(std::string_view text) {
  std::FILE* out = stream();
  if (!out) return;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void diagPrintf(const char* format, ...) {
  std::FILE* out = stream();
  if (!out) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
}

}  // namespace k5

#pragma once
// Diagnostic lines of the core. They are fixed texts that go to standard output, one
// line each, flushed at once so that they interleave correctly with other output and
// can be captured by tests.
#include <cstdio>
#include <string_view>

namespace k5 {

// Writes `text` followed by a newline.
void diagLine(std::string_view text);

// Where diagnostics go: standard output (the default), another stream, or nowhere
// (nullptr). The command-line tool sends them to standard error or drops them so its
// own output stays machine-readable.
void setDiagnosticStream(std::FILE* stream);

// printf-style; the format carries its own line ends where the fixed text has them.
void diagPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace k5

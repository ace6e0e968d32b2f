// Output lines in the shape the client parses from a proxy core:
//   time="2025-06-01T10:00:00.123456789+08:00" level=info msg="…"
// written to standard output, one whole line per call, from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace standin {

enum class Level { Debug, Info, Warning, Error, Fatal };

void Log(Level level, std::string_view msg);
inline void Info(std::string_view msg) { Log(Level::Info, msg); }
inline void Warn(std::string_view msg) { Log(Level::Warning, msg); }
inline void Err(std::string_view msg) { Log(Level::Error, msg); }

// A plain line without the logfmt fields (the -t verdicts are printed so).
void Print(std::string_view line);

// "2025-06-01T10:00:00.123456789+08:00" in local time.
std::string Timestamp(std::chrono::system_clock::time_point t);
// A logfmt value: kept bare when it holds only letters, digits and -._/@^+.
std::string Value(std::string_view v);

}  // namespace standin

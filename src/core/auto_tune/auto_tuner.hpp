#pragma once
// The Auto-Tuner's decision: flat below 50,000 vectors, then SQ8 on machines under 8 GB of RAM,
// HNSW otherwise. The RAM reading comes from /proc/meminfo (a parameter, so tests bring their own).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/database/index_mode.hpp"

namespace trelm {

inline constexpr uint64_t AUTO_TUNE_MIN_VECTORS = 50000;
inline constexpr double AUTO_TUNE_RAM_LIMIT_GB = 8.0;
inline constexpr double DEFAULT_RAM_GB = 4.0;
inline constexpr uint64_t SQ8_MIGRATION_SAMPLE_LIMIT = 5000;

// Total RAM in GB (1 GB = 1024 * 1024 kB) from the first usable "MemTotal:" line; 4.0 otherwise.
double system_ram_gb(const char* meminfo_path = "/proc/meminfo");
double parse_meminfo_gb(std::string_view text);

IndexMode select_index_mode(uint64_t count, double ram_gb);

// The shortest decimal that reads back as the same double, never in exponent form ("4", "15.625").
std::string format_ram_gb(double gb);

}  // namespace trelm

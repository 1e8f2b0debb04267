// yelk: converts every archive of up to ten source formats in the current
// directory into one target format, through the configured archivers.
#pragma once

#include <cstdint>
#include <string>

// Bounds of yelk's texts: file names, configured commands, the fatal message.
constexpr std::size_t NAME_MAX_LEN = 13;
constexpr std::size_t EXT_MAX_LEN = 3;
constexpr std::size_t COMMAND_MAX_LEN = 25;
constexpr std::size_t MESSAGE_MAX_LEN = 255;
constexpr int SOURCE_COUNT = 10;

// What the run has done so far; zero at start.
struct RunTotals {
    int32_t converted_count = 0;  // archives taken up (past their first two guards)
    int64_t old_bytes = 0;        // their sizes
    int64_t new_bytes = 0;        // sizes of the new archives found after packing
};
extern RunTotals run_totals;

struct FormatEntry {
    std::string ext;      // up to 3 characters
    std::string command;  // up to 25 characters
};

struct ConverterConfig {
    FormatEntry target;
    FormatEntry sources[SOURCE_COUNT];
};
extern ConverterConfig converter_config;

// The screen report: totals and credits, then WORK_DIR removed.
void print_summary();

// Red message with the bell, the summary, exit status 1.
[[noreturn]] void fatal_error(const std::string& message);

// "Yelk.Cfg", or the first parameter and ".cfg"; cut to 13 characters.
std::string choose_config_name(int argc, char** argv);

// Fill converter_config from the named file, found in the YELK directory or
// the current one; a missing file is fatal.
void read_config(const std::string& name);

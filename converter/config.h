// yelk's configuration: the target format and up to ten source formats,
// each an extension and the command line that packs or unpacks it.
#pragma once

#include <cstddef>
#include <string>

// Bounds of yelk's texts: file names, configured commands.
constexpr std::size_t NAME_MAX_LEN = 13;
constexpr std::size_t EXT_MAX_LEN = 3;
constexpr std::size_t COMMAND_MAX_LEN = 25;
constexpr int SOURCE_COUNT = 10;

struct FormatEntry {
    std::string ext;      // up to 3 characters
    std::string command;  // up to 25 characters
    // The command the line uses for an archive whose members lie in
    // folders, from the configuration's tree lines; empty when the line
    // has none, and such an archive is kept.
    std::string tree_command;
};

struct ConverterConfig {
    FormatEntry target;
    FormatEntry sources[SOURCE_COUNT];
};
extern ConverterConfig converter_config;

// "Yelk.Cfg", or the first parameter and ".cfg"; cut to 13 characters.
std::string choose_config_name(int argc, char** argv);

// The line after the eleven that opens the tree lines: eleven more in the
// same layout, each the form of the line above it, by position, that
// carries an archive's folders (an unpacker that keeps the paths, a packer
// that packs WORK_DIR whole).
inline const char* const TREE_LINES_MARK = "[trees]";

// Fill converter_config from the named file, found in the YELK directory or
// the current one, or else in the system configuration directory; a missing
// file is fatal. The current directory never changes. The file read, as
// the screen names it ("./Yelk.Cfg" in the current directory), or empty
// when it is the system configuration.
std::string read_config(const std::string& name);

// A file whose words the run obeys (the configuration, the records of an
// interrupted run) is trusted only when its owner is this run's user or
// root and nobody else may write it, as sudo and OpenSSH treat theirs. Why
// the file open on `fd` is not trusted, or empty.
std::string distrust_of(int fd);

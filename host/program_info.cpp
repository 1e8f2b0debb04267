/*
 * Composes the version notice and turns outcomes into exit statuses: 0 for text that reached
 * standard output, 1 for a failed write, 2 for an unusable command line, with complaints kept to
 * standard error.
 */
#include "program_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef KIT_VERSION
#error "KIT_VERSION: the project's version, set by the build"
#endif

namespace host {

std::string version_text(const std::string& program)
{
    return program + " (archive kit) " KIT_VERSION "\n"
                     "Copyright (C) 2026 the archive kit authors\n"
                     "License: MIT (Expat) <https://opensource.org/license/mit>\n"
                     "This is free software: you are free to change and redistribute it.\n"
                     "There is NO WARRANTY, to the extent permitted by law.\n";
}

int print_to_stdout(const std::string& program, const std::string& text)
{
    errno = 0;
    bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // The flush stands first so that it runs even after a short fwrite; a full disk may show only
    // here, when buffered bytes leave.
    written = std::fflush(stdout) == 0 && written && !std::ferror(stdout);
    if (written)
        return 0;
    // Zero here means the failure set no errno, since it was cleared above.
    int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: write error: %s\n", program.c_str(), std::strerror(err));
    return 1;
}

int complain_of_command_line(const std::string& program, const std::string& problem)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(), problem.c_str(),
                 program.c_str());
    return 2;
}

}  // namespace host

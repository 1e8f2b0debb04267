// Helpers shared by the host layer's own files; not for its callers.
#pragma once

#include <string>

namespace host {

// The host name in `host_dir` that `name` stands for: the exact name when it
// exists, else the first in byte order that equals it ignoring ASCII case;
// empty when none does.
std::string lookup_name(const std::string& host_dir, const std::string& name);

}  // namespace host

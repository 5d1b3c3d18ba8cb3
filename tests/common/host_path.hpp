// A Unix path as a test program opens it: under Wine the Unix root is drive
// Z:, natively the path is itself.
#pragma once

#include <string>

namespace vh::testing {

inline std::string hostPath(const std::string& unixPath) {
#ifdef _WIN32
    if (!unixPath.empty() && unixPath[0] == '/') return "Z:" + unixPath;
#endif
    return unixPath;
}

// The same with Windows separators, for APIs that want them (a command line,
// a registry value).
inline std::string hostPathBackslashed(const std::string& unixPath) {
    std::string p = hostPath(unixPath);
#ifdef _WIN32
    for (char& c : p)
        if (c == '/') c = '\\';
#endif
    return p;
}

} // namespace vh::testing

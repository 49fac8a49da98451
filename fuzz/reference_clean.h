// The name-cleaning rules done the slow, literal way: one edit of the first
// occurrence at a time, each rule until it no longer applies. clean_path does
// each rule in a single pass and must give the same result. Shared by the
// unit tests and the fuzz targets; whether a name leaves the data directory
// is decided elsewhere (fuzz_support.h), not by these rules.
#pragma once

#include <string>

inline bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

inline bool ends_with(const std::string& s, const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

inline std::string reference_clean(std::string name) {
    // 1. A run of "/" becomes one "/": replace the first "//" by "/" until none is left.
    for (size_t at; (at = name.find("//")) != std::string::npos;) name.replace(at, 2, "/");

    // 2. While the name begins with "./", drop those two bytes.
    while (starts_with(name, "./")) name.erase(0, 2);

    // 3. While the name holds "/./", its first occurrence becomes "/".
    for (size_t at; (at = name.find("/./")) != std::string::npos;) name.replace(at, 3, "/");

    // 4. A leading "../" goes; otherwise the first "/../" goes together with
    //    the segment before it (from after the preceding "/", or from the start).
    for (;;) {
        if (starts_with(name, "../")) {
            name.erase(0, 3);
            continue;
        }
        size_t at = name.find("/../");
        if (at == std::string::npos) break;
        size_t segment = 0;
        if (at > 0) {
            size_t slash = name.rfind('/', at - 1);
            if (slash != std::string::npos) segment = slash + 1;
        }
        name.erase(segment, at + 4 - segment);
    }

    // 5. While longer than 3 and ending in "/..", cut at the last "/" before
    //    that "/.."; stop when there is none.
    while (name.size() > 3 && ends_with(name, "/..")) {
        size_t slash = name.rfind('/', name.size() - 4);
        if (slash == std::string::npos) break;
        name.erase(slash);
    }
    return name;
}

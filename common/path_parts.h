// A path's two parts, for the host store and the tool: the directory that
// holds it ("." when the path names none) and the file's name within it.
#ifndef COMMON_PATH_PARTS_H
#define COMMON_PATH_PARTS_H

#include <string>

inline std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string name_of(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);  // (npos + 1 is 0: no directory)
}

#endif

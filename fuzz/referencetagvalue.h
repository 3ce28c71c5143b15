// The fuzz targets' reference for a tagged value, written by position rather
// than with the searches that the service uses.
#pragma once

#include <stddef.h>

#include <string>

// The first start tag, then the first end tag at or after the value's
// beginning, else the end of the text; empty when there is no start tag.
static inline std::string ReferenceTagValue(const std::string& text, const std::string& start,
                                            const std::string& end)
{
    for (size_t i = 0; i + start.size() <= text.size(); ++i) {
        if (text.compare(i, start.size(), start) != 0)
            continue;
        const size_t begin = i + start.size();
        for (size_t j = begin; j + end.size() <= text.size(); ++j)
            if (text.compare(j, end.size(), end) == 0)
                return text.substr(begin, j - begin);
        return text.substr(begin);
    }
    return std::string();
}

// The fuzz targets' reference for a tagged value, written by position rather
// than with the searches that the service uses.
#pragma once

#include <stddef.h>

#include <string>

// Where the value lies: from right after the first start tag to the first end
// tag at or after it, else to the end of the text; [size, size) when there is
// no start tag.
static inline void ReferenceTagRange(const std::string& text, const std::string& startTag,
                                     const std::string& endTag, size_t* pBegin, size_t* pEnd)
{
    *pBegin = *pEnd = text.size();
    for (size_t i = 0; i + startTag.size() <= text.size(); ++i) {
        if (text.compare(i, startTag.size(), startTag) != 0)
            continue;
        *pBegin = i + startTag.size();
        for (size_t j = *pBegin; j + endTag.size() <= text.size(); ++j)
            if (text.compare(j, endTag.size(), endTag) == 0) {
                *pEnd = j;
                return;
            }
        return;
    }
}

static inline std::string ReferenceTagValue(const std::string& text, const std::string& startTag,
                                            const std::string& endTag)
{
    size_t begin = 0;
    size_t end = 0;
    ReferenceTagRange(text, startTag, endTag, &begin, &end);
    return text.substr(begin, end - begin);
}

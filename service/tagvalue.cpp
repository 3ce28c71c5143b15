/*
 * Finds a tagged value by plain substring search. FindTagValue returns the byte range, and
 * ExtractTagValue copies that same range, so both always agree on the bounds.
 */
#include "tagvalue.h"

void FindTagValue(const std::string& text, const std::string& startTag, const std::string& endTag,
                  size_t* pBegin, size_t* pEnd)
{
    const std::string::size_type start = text.find(startTag);
    if (start == std::string::npos) {
        *pBegin = *pEnd = text.size();
        return;
    }
    *pBegin = start + startTag.size();
    // The search starts at *pBegin rather than at start, so an end tag is never found inside the
    // start tag itself; for example, "<A>x</A>" gives [3, 4).
    const std::string::size_type end = text.find(endTag, *pBegin);
    *pEnd = end == std::string::npos ? text.size() : end;
}

std::string ExtractTagValue(const std::string& text, const std::string& startTag,
                            const std::string& endTag)
{
    size_t begin = 0;
    size_t end = 0;
    FindTagValue(text, startTag, endTag, &begin, &end);
    return text.substr(begin, end - begin);
}

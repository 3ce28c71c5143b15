#include "tagvalue.h"

std::string ExtractTagValue(const std::string& text, const std::string& startTag,
                            const std::string& endTag)
{
    const std::string::size_type start = text.find(startTag);
    if (start == std::string::npos)
        return std::string();

    const std::string::size_type valueBegin = start + startTag.size();
    const std::string::size_type end = text.find(endTag, valueBegin);
    if (end == std::string::npos)
        return text.substr(valueBegin);
    return text.substr(valueBegin, end - valueBegin);
}

// Fuzz target: ExtractTagValue against a plain reference, with the input
// split into text, start tag and end tag at the first two 0xFF bytes.
#include "tagvalue.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

static std::string Next(std::string* rest)
{
    const std::string::size_type at = rest->find('\xff');
    std::string part = rest->substr(0, at);
    rest->erase(0, at == std::string::npos ? std::string::npos : at + 1);
    return part;
}

// The value by position: the first start tag, then the first end tag at or
// after the value's beginning.
static std::string Reference(const std::string& text, const std::string& start, const std::string& end)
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string rest(reinterpret_cast<const char*>(data), size);
    const std::string start = Next(&rest);
    const std::string end = Next(&rest);
    const std::string& text = rest;
    if (ExtractTagValue(text, start, end) != Reference(text, start, end))
        abort();
    return 0;
}

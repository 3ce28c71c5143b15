// Fuzz target: ExtractTagValue against a plain reference, with the input
// split into text, start tag and end tag at the first two 0xFF bytes.
#include "referencetagvalue.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string rest(reinterpret_cast<const char*>(data), size);
    const std::string start = Next(&rest);
    const std::string end = Next(&rest);
    const std::string& text = rest;
    if (ExtractTagValue(text, start, end) != ReferenceTagValue(text, start, end))
        abort();
    return 0;
}

// Taking one tagged value out of a request text. No Windows header here: this
// file also builds natively, for fuzzing.
#pragma once

#include <stddef.h>

#include <string>

// Where the value lies in text: [*pBegin, *pEnd) from right after the first
// startTag to the first endTag after it, or to the end of text; both are
// text.size() when startTag is absent.
void FindTagValue(const std::string& text, const std::string& startTag, const std::string& endTag,
                  size_t* pBegin, size_t* pEnd);

// The bytes between the first startTag and the first endTag after it; up to
// the end of text when no endTag follows; empty when startTag is absent.
std::string ExtractTagValue(const std::string& text, const std::string& startTag,
                            const std::string& endTag);

// Taking one tagged value out of a request text. No Windows header here: this
// file also builds natively, for fuzzing.
#pragma once

#include <string>

// The bytes between the first startTag and the first endTag after it; up to
// the end of text when no endTag follows; empty when startTag is absent.
std::string ExtractTagValue(const std::string& text, const std::string& startTag,
                            const std::string& endTag);

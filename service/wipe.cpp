/*
 * Zeroes a string's whole buffer with a write that is not optimized away, then empties it.
 */
#include "wipe.h"

#include <windows.h>

void WipeString(std::string& text)
{
    text.resize(text.capacity());
    SecureZeroMemory(&text[0], text.size());
    text.clear();
}

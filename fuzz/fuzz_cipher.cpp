// Fuzz target: the pipe cipher. Any input enciphers to the length rule's
// size and deciphers back unchanged; any input taken as cipher text either
// fails with "ERROR" or deciphers to fewer bytes than it has.
#include "cipher.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <iostream>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The failure line of every undecipherable input would only slow the run.
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string cipher = EncryptMessage(input);
    if (cipher.size() != 16 * (size / 16 + 1) || DecryptMessage(cipher) != input)
        abort();

    const std::string plain = DecryptMessage(input);
    const bool wellFormed = size != 0 && size % 16 == 0;
    if (plain != "ERROR" && (!wellFormed || plain.size() >= size || plain.size() + 16 < size))
        abort();
    return 0;
}

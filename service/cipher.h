// The cipher of the pipe messages: AES-128 in CBC mode with PKCS #7 padding,
// one fixed key that is also the IV. No Windows header here: this file also
// builds natively, for fuzzing.
#pragma once

#include <string>

// The plain text of a received message, or "ERROR" (and one line on
// std::cerr) when it does not decipher. The caller holds the only copies of
// both texts, to clear them: none is left behind in freed memory here.
std::string DecryptMessage(const std::string& cipherText);

// The cipher text of an answer: 16 * (n / 16 + 1) bytes for n plain bytes,
// or "ERROR" (and one line on std::cerr) should the library fail.
std::string EncryptMessage(std::string plainText);

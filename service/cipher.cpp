#include "cipher.h"

#include "wipe.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>

#include <iostream>

// Key and IV at once; the workstation-side client holds the same 16 bytes.
static const CryptoPP::byte PIPE_KEY[] = { '7', '3', '9', '5', '0', '2', '8', '4',
                                           'Q', 'U', 'M', 'E', 'R', 'A', '6', '1' };

static const char CIPHER_FAILURE[] = "ERROR";

std::string DecryptMessage(const std::string& cipherText)
{
    CryptoPP::SecByteBlock key(PIPE_KEY, sizeof(PIPE_KEY));
    // Room for the whole plain text, which is shorter than the cipher text:
    // the sink never has to move it, so no freed block keeps a piece of it.
    std::string plainText;
    plainText.reserve(cipherText.size());
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(key, key.size(), PIPE_KEY, decryption.IVSize());
        CryptoPP::StringSource source(
            cipherText, true,
            new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(plainText)));
    } catch (const CryptoPP::Exception& e) {
        // All but the last block may have been deciphered already.
        WipeString(plainText);
        std::cerr << e.what() << std::endl;
        return CIPHER_FAILURE;
    }
    return plainText;
}

std::string EncryptMessage(std::string plainText)
{
    CryptoPP::SecByteBlock key(PIPE_KEY, sizeof(PIPE_KEY));
    std::string cipherText;
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
        encryption.SetKeyWithIV(key, key.size(), PIPE_KEY, encryption.IVSize());
        CryptoPP::StringSource source(
            plainText, true,
            new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(cipherText)));
    } catch (const CryptoPP::Exception& e) {
        std::cerr << e.what() << std::endl;
        return CIPHER_FAILURE;
    }
    return cipherText;
}

// PEM text blocks (RFC 7468 framing with the RFC 1421 header lines) and the
// legacy password encryption of RFC 1423 as OpenSSL writes and reads it.
// Internal to the key manager; exposed for its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::cryptomgr::pem {

struct Block {
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;  // in text order
    std::string bytes;                                         // decoded body

    // Value of the first header named `name`, if any.
    std::optional<std::string_view> Header(std::string_view name) const;
};

struct Decoded {
    Block block;
    std::string_view rest;  // the text after the block's end line
};

// Finds the first well-formed block in `text` (text before it is skipped).
// Blocks with a broken end line or a body that is not Base64 are passed over.
std::optional<Decoded> Decode(std::string_view text);

// Writes one block: begin line, headers (then an empty line), the Base64 body
// in lines of 64 characters, end line; every line ends in a line feed.
std::string Encode(const Block& block);

// True when `rest` holds nothing but blanks and line breaks.
bool OnlySpace(std::string_view rest);

// Encrypts `der` under `password` with AES-256-CBC and a fresh random IV and
// returns the block of `type` with "Proc-Type: 4,ENCRYPTED" and
// "DEK-Info: AES-256-CBC,<lower-case hex IV>".
Result<Block> EncryptBlock(std::string_view type, std::string_view der, std::string_view password);

// Decrypts a block written by EncryptBlock (AES-128/192/256-CBC accepted; IV
// hex in either case). Fails without saying why beyond a short reason; the
// reason never holds key material.
Result<std::string> DecryptBlock(const Block& block, std::string_view password);

}  // namespace keelkit::cryptomgr::pem

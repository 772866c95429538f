// Checksum kinds and the digest services (MD5, SHA-1, SHA-256, none).
//
//   auto svc = keelkit::checksum::GetService(keelkit::checksum::SHA256);
//   std::ifstream in(path, std::ios::binary);
//   auto ok = svc.value->Validate(in, expectedHex);   // Result<bool>
//
// Digests are lower-case hexadecimal. Expected values are compared without
// regard to case and to blanks around them (spaces, tabs, line breaks), so a
// checksum file with a trailing line break matches.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"

namespace keelkit::checksum {

// A checksum kind. Two kinds are the same only when all three fields match; a
// zero Type is none of the four.
struct Type {
    int order = 0;
    std::string Name;
    std::string value;  // the name in JSON form, quotes included

    bool operator==(const Type&) const = default;
    void Format(std::string& out, const util::Verb& v) const;
};

inline const Type NONE{1, "NONE", "\"NONE\""};
inline const Type MD5{2, "MD5", "\"MD5\""};
inline const Type SHA1{3, "SHA1", "\"SHA1\""};
inline const Type SHA256{4, "SHA256", "\"SHA256\""};

// The kind whose Name equals the text after trimming blanks and upper-casing
// ("md5 " -> MD5); anything else NONE.
Type GetType(std::string_view text);

// JSON: written as the quoted name; read from the raw JSON text (trimmed and
// upper-cased, compared with the four quoted names); anything else, numbers
// and null included, reads as NONE. Reading never fails. Writing a zero Type
// writes null.
void to_json(nlohmann::json& j, const Type& t);
void from_json(const nlohmann::json& j, Type& t);
// The same rule on a raw JSON token.
Type TypeFromRawJSON(std::string_view raw);

// "ErrChecksumInvalid"
extern const Error& ErrChecksumInvalid;
// "ErrUnsupportedChecksumType"
extern const Error& ErrUnsupportedType;

// An incremental digest.
class Digest {
  public:
    virtual ~Digest() = default;
    virtual void Update(const void* data, std::size_t n) = 0;
    // Lower-case hexadecimal; call once.
    virtual std::string Final() = 0;
};

class Service {
  public:
    virtual ~Service() = default;
    // Reads the stream to its end; the digest in lower-case hexadecimal ("" for
    // none). A read error is returned.
    virtual Result<std::string> Calculate(std::istream& in) const = 0;
    // Calculates and compares. A read error gives "Checksum cannot be Calculated
    // from downloaded component, Err : <error>"; a mismatch gives false with an
    // error (MD5: "Checksum validation failed"; SHA-1 and SHA-256:
    // ErrChecksumInvalid, after a TRACE line).
    virtual Result<bool> Validate(std::istream& in, std::string_view expected) const = 0;
    // Compares a digest calculated elsewhere (for instance while downloading)
    // with the expected value, with the same rules and errors as Validate.
    virtual Result<bool> Matches(std::string_view calculated, std::string_view expected) const = 0;
    // A fresh incremental digest of this kind (null for none).
    virtual std::unique_ptr<Digest> NewDigest() const = 0;
};

class md5Impl;
class sha1Impl;
class sha256Impl;
class none;

// The service of a kind; any other value gives ErrUnsupportedType.
Result<std::shared_ptr<Service>> GetService(const Type& type);

// Digest of a whole file (for callers that check files on disk).
Result<std::string> CalculateFile(const Type& type, const std::string& path);

}  // namespace keelkit::checksum
